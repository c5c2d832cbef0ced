/*
 * Picks the vendor directory anew on each call, caching nothing.
 */
#include "vendor_root.h"

#include <cstdlib>

#ifndef KX_DEFAULT_VENDOR_ROOT
#error "KX_DEFAULT_VENDOR_ROOT names the vendor directory fixed at configure time"
#endif

namespace kx_platform {

const char* vendor_root() {
  const char* root = secure_getenv("OPENCLWRAPPER_VENDOR_ROOT");
  // An empty variable counts as unset; otherwise "%s/build.prop" would become "/build.prop".
  return root && *root ? root : KX_DEFAULT_VENDOR_ROOT;
}

}  // namespace kx_platform
