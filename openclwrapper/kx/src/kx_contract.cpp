// The contract's figures: the counts and sizes that the other components of
// the stack (the compute driver, the services library, the tools library and
// programs built against the library) rely on. Everything else follows from
// the two lists; an added API function or driver name changes these figures,
// a change of the contract made here, on purpose, and nowhere else.
#include "kx_tables.h"

static_assert(sizeof(void*) == 8, "the tables are laid out for a 64-bit target");

// The API functions with a dispatch slot, and their tables.
static_assert(kx_list::api_slots == 156);
static_assert(sizeof(KxTierApiSlots) == 1248);
static_assert(sizeof(KxActiveApiSlots) == 1248);
// The machine-learning pair, and the driver tier's table that ends with it.
static_assert(kx_list::ml_slots == 2);
static_assert(sizeof(KxTierMlSlots) == 16);
static_assert(sizeof(KxDriverTierSlots) == 1264);
// The exported API entry points, tabled or not.
static_assert(kx_list::entry_points == 160);
// The binding tables: the compute driver's names, the services library's and
// the driver's machine-learning entry points, and the flags.
static_assert(kx_list::driver_slots == 152);
static_assert(sizeof(KxComputeDriverFunctions) == 1216);
static_assert(sizeof(KxServicesLibraryFunctions) == 32);
static_assert(sizeof(KxComputeDriverMlFunctions) == 24);
static_assert(sizeof(KxBindingFlag) == 1);
