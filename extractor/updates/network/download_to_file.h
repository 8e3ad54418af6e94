#pragma once
// A download body written to a file of the file layer.

#include "extractor/archive/byte_stream.h"
#include "extractor/foundation/native_files.h"

namespace hm {

// `saveDownloadToFile` for a file of the layer: the body at the file's current position
// in pieces of up to 65,536 bytes, then a flush to disk. A failed read is `ReadFailed`;
// the layer's write and flush errors are returned.
Status saveDownloadToFile(FileSystem& fs, FileHandle file, ByteReader& body);

}  // namespace hm
