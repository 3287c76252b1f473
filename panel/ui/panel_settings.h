// Fixed settings of the panel that its build chooses.
#pragma once

namespace ruvo::panel {

// The help page on the maker's web site that the About box links to (CMake: RUVO_PANEL_HELP_URL).
inline constexpr const char* kHelpPageAddress = RUVO_PANEL_HELP_URL;

}  // namespace ruvo::panel
