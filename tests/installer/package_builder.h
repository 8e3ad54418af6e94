#pragma once
// Test packages made in memory: bundles as ustar archives (written by the tests' one tar
// builder), Zstandard compression with a chosen window and checksum, and the embedded and
// adjacent package layouts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hm::test {

struct TarMember {
  std::string path;      // full archive path, the top-level folder included
  char type = '0';       // '0' file, '5' folder, '2' symbolic link, '1' hard link
  std::string content;   // file data
  std::string linkName;  // links
  unsigned mode = 0644;
};

// A ustar archive of the members, in order, with the two end blocks.
std::string makeTar(const std::vector<TarMember>& members);

struct CompressOptions {
  int level = 3;
  bool checksum = true;
  int windowLog = 0;  // 0: the library's choice; otherwise declared in the frame header
};

std::string zstdCompress(std::string_view data, const CompressOptions& options = {});

// A bundle as the installer expects it below the top-level folder `root`: bin/launcher.exe
// (the test launcher), Resources/version.json, Resources/build.json, Resources/uninstall
// (the extractor) and a few data files whose content carries `versionTag`.
std::vector<TarMember> sampleBundle(std::string_view root, std::string_view identifier,
                                    std::string_view channel, std::string_view versionTag);

// The metadata JSON ("hash" and "install_root_name" left out when empty).
std::string metadataJson(std::string_view identifier, std::string_view name, std::string_view channel,
                         std::string_view hash = {}, bool showProgress = true);

// The extractor with metadata and archive appended behind the markers.
std::string embeddedPackage(std::string_view metadata, std::string_view archive);

// The built extractor program's bytes (cached).
const std::string& extractorBytes();

}  // namespace hm::test
