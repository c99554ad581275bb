// The status code of a directory store or fetch failure; its text is not
// passed on.
#pragma once

#include <cstdint>

#include "dir/dir_error.h"

namespace orv::capi {

int32_t dir_error_to_status(const dir::DirTransferError& e) noexcept;

}  // namespace orv::capi
