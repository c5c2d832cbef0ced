// The extension functions this library answers by name.
#pragma once

#include "kx_visibility.h"

namespace openclwrapper {

// The public entry point of `name` when it is one of the extension names
// (the rows of kx_api.def marked EXTENSION, in their places' order), else null. Compares with the services library's
// os_strncmp over the table name's length plus its terminator, so only whole names match.
void* find_extension_function(const char* name) KX_HIDDEN;

}  // namespace openclwrapper
