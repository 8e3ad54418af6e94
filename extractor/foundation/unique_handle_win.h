#pragma once
// Owning wrapper for a Windows kernel handle: closed exactly once, on every path.

#include "common/owned_handle_win.h"

namespace hm {

using UniqueHandle = common::OwnedHandle;

}  // namespace hm
