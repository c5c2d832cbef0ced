// The exported binding tables and their flags. Other components of the stack
// read them by their exported names; this library reaches the same objects by
// hidden names (declared in kx_internal.h).
#include "kx_internal.h"

extern "C" {
KxDriverTable kx_driver = {};
KxServicesTable kx_services = {};
KxMlBindingTable kx_ml_binding = {};
KxBindingFlag kx_driver_bound{0};
KxBindingFlag kx_services_bound{0};
KxBindingFlag kx_ml_bound{0};

#define KX_EXPORTED_ALIAS(type, exported, internal) \
  KX_EXPORT extern type exported __attribute__((alias(#internal)));
KX_EXPORTED_ALIAS(KxDriverTable, g_JumpTableKX, kx_driver)
KX_EXPORTED_ALIAS(KxServicesTable, g_JumpTableDVK, kx_services)
KX_EXPORTED_ALIAS(KxMlBindingTable, g_JumpTableMLB, kx_ml_binding)
KX_EXPORTED_ALIAS(KxBindingFlag, g_kxInitialized, kx_driver_bound)
KX_EXPORTED_ALIAS(KxBindingFlag, g_dvkInitialized, kx_services_bound)
KX_EXPORTED_ALIAS(KxBindingFlag, g_mlbInitialized, kx_ml_bound)
}
