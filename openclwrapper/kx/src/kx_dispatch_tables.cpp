// The active dispatch tables and the table switch.
#include "kx_internal.h"

// At load every slot holds its not-ready stub; constant initialisation, so no
// code runs when the library is loaded.
KxActiveTable g_JumpTableActive = {
#define KX_API(slot, name, ...) &mCLDefaultAPI_##name,
#include "kx_api.def"
};

KxMlTable g_JumpTableActiveML = {
#define KX_ML(slot, name, ...) &mCLDefaultAPI_##name,
#include "kx_api.def"
};

void kx_table_switch(const KxApiTable& source) {
#define KX_API(slot, name, ...) g_JumpTableActive.name.store(source.name, std::memory_order_release);
#include "kx_api.def"
}
