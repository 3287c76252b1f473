// Runs where the panel would: appends $ASIO_TEST_PANEL_TAG and a line feed to the file named by
// $ASIO_TEST_PANEL_MARK, so a test sees that (and as what) the panel was started.
#include <cstdio>
#include <cstdlib>

int main() {
  const char* mark = std::getenv("ASIO_TEST_PANEL_MARK");
  const char* tag = std::getenv("ASIO_TEST_PANEL_TAG");
  if (mark == nullptr)
    return 1;
  FILE* file = std::fopen(mark, "a");
  if (file == nullptr)
    return 1;
  std::fprintf(file, "%s\n", tag != nullptr ? tag : "");
  std::fclose(file);
  return 0;
}
