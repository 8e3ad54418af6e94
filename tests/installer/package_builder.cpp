/*
 * Builds installer packages as byte strings for the tests. The usual path is sampleBundle to
 * makeTar to zstdCompress, whose result embeddedPackage appends to the real extractor program
 * together with the text from metadataJson. The extractor and the test launcher are read from the
 * build's binary folder once per process and reused, so both must be built before the tests run.
 */
#include "tests/installer/package_builder.h"

#include <zstd.h>

#include <stdexcept>

#include "tests/support/tar_builder.h"
#include "tests/support/test_support.h"

namespace hm::test {
std::string makeTar(const std::vector<TarMember>& members) {
  TarBuilder tar;
  for (const TarMember& m : members) {
    // The name field of a ustar header holds 100 bytes, and longer paths are rejected instead of
    // being split or cut.
    if (m.path.size() > 100) throw std::runtime_error("tar test member path too long");
    // Folders and links carry no data, so their header must declare size 0; otherwise a reader
    // would take the following headers for content.
    const bool file = m.type == '0';
    tar.header({.name = m.path, .typeflag = m.type, .mode = m.mode,
                .size = file ? m.content.size() : 0, .linkname = m.linkName});
    if (file) tar.data(m.content);
  }
  return tar.end().bytes();
}

std::string zstdCompress(std::string_view data, const CompressOptions& options) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  if (options.windowLog != 0) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, options.windowLog);
    // Without a known size the frame keeps declaring the whole window.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  }
  std::string out;
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Compresses one output chunk's worth and appends it. The return value is what zstd still has to
  // flush, which matters only for the end directive. The context is freed before throwing because
  // nothing else owns it.
  auto step = [&](ZSTD_EndDirective directive) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    std::size_t left = ZSTD_compressStream2(cctx, &o, &in, directive);
    if (ZSTD_isError(left)) {
      ZSTD_freeCCtx(cctx);
      throw std::runtime_error("zstd compression failed");
    }
    out.append(chunk.data(), o.pos);
    return left;
  };
  while (in.pos < in.size) step(ZSTD_e_continue);
  // One call may not fit the rest of the frame into a chunk, so it repeats until nothing is left.
  // Empty input skips the loop above and still yields a valid frame here.
  while (step(ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

const std::string& extractorBytes() {
  static const std::string bytes = readFileBytes(binDir() / "extractor.exe");
  return bytes;
}

std::vector<TarMember> sampleBundle(std::string_view root, std::string_view identifier,
                                    std::string_view channel, std::string_view versionTag) {
  static const std::string launcher = readFileBytes(binDir() / "install-test-launcher.exe");
  const std::string r(root);
  std::string version = "{\"identifier\":\"" + std::string(identifier) + "\",\"channel\":\"" +
                        std::string(channel) + "\",\"version\":\"" + std::string(versionTag) +
                        "\",\"hash\":\"h" + std::string(versionTag) + "\",\"name\":\"Test App\"}";
  std::string build = "{\"runtime\":\"native\",\"executable\":\"main.exe\"}";
  return {
      {r, '5', {}, {}, 0755},
      {r + "/bin", '5', {}, {}, 0755},
      {r + "/bin/launcher.exe", '0', launcher, {}, 0755},
      {r + "/Resources", '5', {}, {}, 0755},
      {r + "/Resources/version.json", '0', version, {}, 0644},
      {r + "/Resources/build.json", '0', build, {}, 0644},
      {r + "/Resources/uninstall", '0', extractorBytes(), {}, 0755},
      {r + "/Resources/data", '5', {}, {}, 0755},
      {r + "/Resources/data/notes.txt", '0', "notes of version " + std::string(versionTag) + "\n", {}, 0644},
      {r + "/Resources/data/empty.bin", '0', {}, {}, 0644},
  };
}

// The values are inserted without JSON escaping, so a quote or backslash in them changes or breaks
// the document.
std::string metadataJson(std::string_view identifier, std::string_view name, std::string_view channel,
                         std::string_view hash, bool showProgress) {
  std::string out = "{\"identifier\":\"" + std::string(identifier) + "\",\"name\":\"" + std::string(name) +
                    "\",\"channel\":\"" + std::string(channel) + "\"";
  if (!hash.empty()) out += ",\"hash\":\"" + std::string(hash) + "\"";
  out += showProgress ? ",\"showProgress\":true}" : ",\"showProgress\":false}";
  return out;
}

// The order is fixed: program, metadata marker, metadata, archive marker, archive. The archive
// runs to the end of the file, as no length is stored.
std::string embeddedPackage(std::string_view metadata, std::string_view archive) {
  std::string out = extractorBytes();
  out += "HOLLOWMERE_METADATA_V1";
  out += metadata;
  out += "HOLLOWMERE_ARCHIVE_V1";
  out += archive;
  return out;
}

}  // namespace hm::test
