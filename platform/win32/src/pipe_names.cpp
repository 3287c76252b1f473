// Where pipe names live on the host: one socket file per name in the user's pipe folder.
//
//   $RUVO_PIPE_DIR                    when set (tests give each run a folder of its own)
//   $XDG_RUNTIME_DIR/ruvo-pipes       the user's runtime folder, where there is one
//   /tmp/ruvo-pipes-<uid>             otherwise
//
// The folder is made (mode 0700) on first use. Names compare without regard to ASCII case, so the
// file name is the pipe name in lower case, with every byte of its UTF-8 form other than a-z, 0-9,
// '.', '_' and '-' written as %XX; a name whose path would not fit a socket address becomes
// "~" and a 64-bit FNV-1a hash of that form.
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pipe.h"
#include "win32emu/program.h"

namespace win32emu::detail {
namespace {

std::string Encoded(const std::u16string& pipeName) {
  std::string out;
  for (char c : Utf8(pipeName)) {
    const auto byte = static_cast<unsigned char>(c);
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '.' || lower == '_' ||
        lower == '-') {
      out += lower;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    }
  }
  return out;
}

std::string Hashed(const std::string& encoded) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : encoded) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  char text[24];
  std::snprintf(text, sizeof text, "~%016llx", static_cast<unsigned long long>(hash));
  return text;
}

void MakeFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    mkdir(folder.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos)
      break;
  }
}

}  // namespace

std::string PipeSocketPath(const std::u16string& pipeName) {
  const std::string folder = win32emu::PipeFolder().string();
  MakeFolders(folder);
  std::string path = folder + "/" + Encoded(pipeName);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    path = folder + "/" + Hashed(Encoded(pipeName));
  return path;
}

}  // namespace win32emu::detail

namespace win32emu {

std::filesystem::path PipeFolder() {
  if (const char* folder = std::getenv("RUVO_PIPE_DIR"); folder != nullptr && *folder != 0)
    return folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0)
    return std::filesystem::path(runtime) / "ruvo-pipes";
  return "/tmp/ruvo-pipes-" + std::to_string(getuid());
}

}  // namespace win32emu
