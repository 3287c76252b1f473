/*
 * Looks up an embedded resource by name and decodes it via juce::ImageCache; a resource that is
 * absent or empty gives an invalid image.
 */
#include "panel_images.h"

#include <BinaryData.h>

namespace ruvo::panel {

juce::Image LoadPanelImage(const char* resourceName) {
  int size = 0;
  const char* data = BinaryData::getNamedResource(resourceName, size);
  if (data == nullptr || size <= 0) {
    return {};
  }
  return juce::ImageCache::getFromMemory(data, size);
}

}  // namespace ruvo::panel
