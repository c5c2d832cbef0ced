// The shim tier: one shim per API function of the list but those marked
// NO_SHIM, exported as mCLShimAPI_<name>. Each one times the driver-tier
// call it forwards to and keeps what the controls ask for in its thread's
// record. The full shim is a sequence of steps that every function runs;
// what a step does beyond the generic part for a function whose objects or
// commands the profiler must know about (creating, retaining, releasing,
// enqueueing, queues' and events' queries) is that function's row of
// kSpecialSlots, which also tells which shim each slot needs.
#include <array>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kx_export_alias.h"
#include "kx_name_prefixes.h"
#include "profiler_builds.h"
#include "profiler_call_log.h"
#include "profiler_commands.h"
#include "profiler_hidden_profiling.h"
#include "profiler_log.h"
#include "profiler_objects.h"
#include "profiler_plan.h"
#include "profiler_queues.h"
#include "profiler_special_slots.h"
#include "profiler_state.h"
#include "profiler_thread_storage.h"

namespace m3dtools {

namespace {

// Index of the cl_event* a command returns its event through, or -1: a
// function taking a queue first and an event out last (or before errcode_ret).
template <typename... A>
constexpr int event_out_index() {
  constexpr int n = int(sizeof...(A));
  if constexpr (n < 2) {
    return -1;
  } else {
    using Types = std::tuple<A...>;
    if constexpr (!std::is_same_v<std::tuple_element_t<0, Types>, cl_command_queue>) return -1;
    else if constexpr (std::is_same_v<std::tuple_element_t<n - 1, Types>, cl_event*>) return n - 1;
    else if constexpr (std::is_same_v<std::tuple_element_t<n - 1, Types>, cl_int*> &&
                       std::is_same_v<std::tuple_element_t<n - 2, Types>, cl_event*>)
      return n - 2;
    else return -1;
  }
}

template <typename R, typename... A>
constexpr int errcode_index() {
  constexpr int n = int(sizeof...(A));
  if constexpr (n == 0 || !std::is_pointer_v<R>) return -1;
  else if constexpr (std::is_same_v<std::tuple_element_t<n - 1, std::tuple<A...>>, cl_int*>) return n - 1;
  else return -1;
}

template <int I, typename... A>
using Arg = std::tuple_element_t<I, std::tuple<A...>>;

// Whether the second parameter is a kernel (a launch names its kernel).
template <typename... A>
constexpr bool second_is_kernel() {
  if constexpr (sizeof...(A) >= 2) return std::is_same_v<Arg<1, A...>, cl_kernel>;
  else return false;
}

// The word of argument I kept on the timeline, or 0.
template <int I, typename... A>
std::uintptr_t key_word(const std::tuple<A...>& args) {
  if constexpr (I >= int(sizeof...(A))) {
    return 0;
  } else {
    using T = Arg<I, A...>;
    if constexpr (std::is_pointer_v<T>) return reinterpret_cast<std::uintptr_t>(std::get<I>(args));
    else if constexpr (std::is_integral_v<T>) return std::uintptr_t(std::get<I>(args));
    else return 0;
  }
}

// A kernel's interned name: kept when the kernel was made, else (a kernel
// made before profiling started) asked of the driver once and kept. Only a
// kernel that a call accepted is asked about: the driver is never handed a
// handle of a failed call, which it may not have validated. With `entry`,
// the kernel's object entry too (null when the table has none).
std::uint16_t kernel_name_of(cl_kernel kernel, bool accepted, ObjectEntry** entry = nullptr) {
  if (!kernel) return 0;
  ObjectEntry* e = find_object(kernel);
  if (e && e->type.load(std::memory_order_relaxed) == ObjectType::kernel) {
    if (entry) *entry = e;
    return std::uint16_t(e->info.load(std::memory_order_relaxed));
  }
  if (!accepted) return 0;
  char name[256] = "";
  if (M3D_DRIVER(clGetKernelInfo)(kernel, CL_KERNEL_FUNCTION_NAME, sizeof name - 1, name, nullptr) != CL_SUCCESS)
    return 0;
  std::uint16_t id = intern_name(name);
  note_seen(kernel, ObjectType::kernel, id);
  if (entry) *entry = find_object(kernel);
  return id;
}

// The error line of a failed call: the function, the error's name and the
// arguments, with a kernel's name and the work sizes of a launch spelt out.
// The driver may have refused the call before looking at any argument, so
// nothing the arguments point to is read unless the system says it can be
// (copy_if_readable); a kernel's name is only the one the profiler keeps.
template <int Slot, typename... A>
[[gnu::noinline, gnu::cold]] void log_error(cl_int code, const std::tuple<A...>& args) {
  char text[768];
  char* p = text;
  char* end = text + sizeof text;
  *p = '\0';
  append(&p, end, "(");
  std::apply(
      [&](auto... a) {
        bool first = true;
        ((append(&p, end, first ? "" : ", "), append_argument(&p, end, a), first = false), ...);
      },
      args);
  append(&p, end, ")");
  if constexpr (second_is_kernel<A...>()) {
    if (const char* name = interned_name(kernel_name_of(std::get<1>(args), false))) {
      append(&p, end, " kernel ");
      append(&p, end, name);
    }
  }
  if constexpr (role_of(Slot) == SlotRole::launches) {
    cl_uint dims = std::get<2>(args);
    const char* labels[] = {" global [", " local ["};
    const size_t* sizes[] = {std::get<4>(args), std::get<5>(args)};
    for (int s = 0; s < 2; ++s) {
      size_t shown[3];
      const cl_uint n = dims < 3 ? dims : 3;  // no more than a valid launch has
      if (!sizes[s] || !n || !copy_if_readable(sizes[s], shown, n * sizeof shown[0])) continue;
      append(&p, end, labels[s]);
      for (cl_uint d = 0; d < n; ++d) {
        if (d) append(&p, end, ", ");
        append_decimal(&p, end, (long long)shown[d]);
      }
      append(&p, end, dims > 3 ? ", ...]" : "]");
    }
  }
  char scratch[16];
  M3D_LOG(kLogError, "%s: %s %s", kFunctionNames[Slot].data(), error_name(code, scratch), text);
}

// An argument as the call log's word: an integer, or a pointer's address.
template <typename T>
std::uint64_t word_of(T value) {
  if constexpr (std::is_pointer_v<T>) return reinterpret_cast<std::uintptr_t>(value);
  else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) return std::uint64_t(value);
  else return 0;
}

// The call log's line of one call, the arguments as the program gave them.
template <int Slot, typename R, typename... A>
[[gnu::noinline]] void log_call(const ThreadRecord* record, cl_int result, const R* value, std::uint64_t t0,
                                std::uint64_t t1, std::uint16_t name, const std::tuple<A...>& given) {
  std::uint64_t words[sizeof...(A) + 1];
  std::apply(
      [&](auto... a) {
        int i = 0;
        ((words[i++] = word_of(a)), ...);
      },
      given);
  CallLine line{Slot, result,  false,   0,       t0,         t1, int(sizeof...(A)), words, interned_name(name),
                0,    nullptr, nullptr, nullptr, record->tid};
  if constexpr (std::is_pointer_v<R>) line.has_value = true, line.value = reinterpret_cast<std::uintptr_t>(*value);
  if constexpr (role_of(Slot) == SlotRole::launches) {
    // The work sizes were read by the driver when it accepted the launch.
    if (result == CL_SUCCESS && std::get<4>(given)) {
      line.dims = std::get<2>(given);
      line.offset = std::get<3>(given), line.global = std::get<4>(given), line.local = std::get<5>(given);
    }
  }
  log_call(line);
}

// A command that was enqueued goes to the reader, which reads its event
// once it completes; one that finds no room on its way is counted without
// device times. The program's own event is also an object the program now
// holds. Returns the command's id, or 0 when it did not go (nothing then
// flows to it on the timeline).
std::uint64_t note_command(ThreadRecord* record, cl_event event, bool app_event, cl_command_queue queue,
                           std::uint64_t t0, std::uint64_t t1, int slot_number, std::uint16_t name,
                           const CommandDetail& detail, bool flow) {
  PendingCommand* place = g_closed.load(std::memory_order_relaxed) ? nullptr : room_for_command(record);
  if (!place) [[unlikely]] {
    if (app_event) note_created(event, ObjectType::event, slot_number);
    else M3D_DRIVER(clReleaseEvent)(event);
    count_untimed_here(record, slot_number, name, detail);
    return 0;
  }
  if (app_event) {
    // The profiler holds the program's event until it has read it; the
    // reference it adds is not counted in what the program is told.
    M3D_DRIVER(clRetainEvent)(event);
    note_created(event, ObjectType::event, slot_number, 0, kProfilerHolds);
  }
  const std::uint64_t id = next_command_id(record);
  *place = PendingCommand{event, queue, t0, t1, id, std::uint16_t(slot_number), name, app_event, flow, detail};
  hand_on_command(record);
  return id;
}

// One call's duration into its function's statistics (the owner thread is
// the only writer; the final report reads them). Inlined in every shim: a
// call of its own would cost more than its body.
[[gnu::always_inline]] inline void add_time(HostStat& stat, std::uint64_t d) {
  stat.calls.store(stat.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  stat.total.store(stat.total.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  if (d < stat.min.load(std::memory_order_relaxed)) stat.min.store(d, std::memory_order_relaxed);
  if (d > stat.max.load(std::memory_order_relaxed)) stat.max.store(d, std::memory_order_relaxed);
}

template <int Slot, typename Signature>
struct Shim;

template <int Slot, typename R, typename... A>
struct Shim<Slot, R(A...)> {
  using Function = R(A...);
  using Value = std::conditional_t<std::is_void_v<R>, int, R>;
  static constexpr int kEvent = event_out_index<A...>();
  static constexpr int kErrcode = errcode_index<R, A...>();
  static constexpr std::string_view kName = kFunctionNames[Slot];
  static constexpr bool kRetain = kName.starts_with("clRetain") && sizeof...(A) == 1;
  static constexpr bool kRelease = kName.starts_with("clRelease") && sizeof...(A) == 1;
  static constexpr SlotRole kRole = role_of(Slot);
  static constexpr bool kMakesQueue = kRole == SlotRole::makes_queue || kRole == SlotRole::makes_queue_listed;

  // The slot's shim for its mode, chosen once (set_slot_mode): one load and
  // a jump, whatever the mode.
  static R call(A... a) { return reinterpret_cast<Function*>(g_slot_entry[Slot])(a...); }
  // Each entry until the modes are chosen: the driver tier, as it is found.
  static R forward(A... a) { return reinterpret_cast<Function*>(g_driver_tier[Slot])(a...); }

  // Host timing alone. The record is found after the call, so that only
  // the start time outlives it (the arguments go straight to the driver).
  [[gnu::noinline]] static R timed(A... a) {
    Function* forward = reinterpret_cast<Function*>(g_driver_tier[Slot]);
    std::uint64_t t0 = ticks();
    if constexpr (std::is_void_v<R>) {
      forward(a...);
      count(ticks() - t0);
    } else {
      R value = forward(a...);
      count(ticks() - t0);
      return value;
    }
  }
  static void count(std::uint64_t duration) {
    if (ThreadRecord* record = this_thread()) [[likely]]
      add_time(record->host[Slot], duration);
  }

  // Error lines without the full shim (kChecked, kTimedChecked): host
  // timing or none, and the result's test, so that a call that succeeds
  // pays for the errors control no more than that test. A function that
  // tells no result (void, or a pointer without errcode_ret) has nothing to
  // test. The error line shows the arguments as the program passed them.
  template <bool kTime>
  [[gnu::noinline]] static R checked(A... a) {
    if constexpr (std::is_same_v<R, cl_int> || kErrcode >= 0) {
      Function* forward = reinterpret_cast<Function*>(g_driver_tier[Slot]);
      cl_int* errcode = nullptr;
      cl_int lent = CL_SUCCESS;
      if constexpr (kErrcode >= 0) {
        errcode = std::get<kErrcode>(std::tie(a...));
        if (!errcode) errcode = &lent;
      }
      auto driver_args = [&] {
        std::tuple<A...> args(a...);
        if constexpr (kErrcode >= 0) std::get<kErrcode>(args) = errcode;
        return args;
      };
      // The program's arguments wait on the stack for an error line: one
      // store each, where keeping them in saved registers would cost a
      // push and a pop.
      std::tuple<A...> program_args(a...);
      asm("" : : "m"(program_args));
      std::uint64_t t0 = kTime ? ticks() : 0;
      R value = std::apply(forward, driver_args());
      if constexpr (kTime) count(ticks() - t0);
      cl_int result;
      if constexpr (std::is_same_v<R, cl_int>) result = value;
      else result = *errcode;
      if (result != CL_SUCCESS) [[unlikely]] {
        // Counted as the full shim counts it, so that the reports' failed
        // calls are every failure the error lines name.
        if (ThreadRecord* record = this_thread()) count_failure(record, Slot, result);
        log_error<Slot>(result, program_args);
      }
      return value;
    } else if constexpr (kTime) {
      return timed(a...);
    } else {
      return reinterpret_cast<Function*>(g_driver_tier[Slot])(a...);
    }
  }

  // One call of the full shim, as its steps see it.
  struct Call {
    ThreadRecord* record;
    std::tuple<A...> args;  // as the driver gets them
    const bool device;      // g_plan.device, read once
    Value value{};
    cl_int result = CL_SUCCESS;
    std::uint64_t t0 = 0, t1 = 0;
    std::uint16_t name = 0;               // the interned name of the call's kernel
    ObjectEntry* kernel_entry = nullptr;  // and its object entry
    bool app_event = false;               // the program asked for the command's event
    bool profiling_added = false;
    std::uint64_t command = 0;  // the id of the command it enqueued, once on its way
  };
  // What the profiler lends the driver in the program's place (their
  // addresses go to the driver, so they are kept apart from the call's state).
  struct Empty {};
  struct LentOutputs {
    cl_int errcode = CL_SUCCESS;
    cl_event event = nullptr;
    bool pair_appended = false, given_empty = false;
    [[no_unique_address]] std::conditional_t<kRole == SlotRole::makes_queue_listed, cl_queue_properties[64], Empty>
        properties;
  };

  [[gnu::noinline]] static R measured(A... a) {
    ThreadRecord* record = this_thread();
    if (!record) [[unlikely]]
      return reinterpret_cast<Function*>(g_driver_tier[Slot])(a...);
    // The arguments as the program gave them, for the host record; kept in
    // memory apart from the call's state (the error line takes their
    // address), as the driver's copy is changed by the steps.
    std::tuple<A...> given(a...);
    // Read back from memory after the driver's call rather than held in
    // registers across it: fewer registers to save on every call.
    asm("" : "+m"(given));
    Call c{record, given, g_plan.device};
    LentOutputs lent;
    supply_outputs(c, lent);
    let_go_before_release(c);
    add_queue_profiling(c, lent);
    c.t0 = ticks();
    call_driver(c, lent, a...);
    c.t1 = ticks();
    take_result(c, lent);
    hide_profiler_hold(c);
    note_objects(c, lent);
    HostEvent* host = room_for_host_event(c.record);
    note_commands(c, host != nullptr);
    record_host_call(c, given, host);
    note_build(c);
    if constexpr (!std::is_void_v<R>) return c.value;
  }

  // Outputs the profiler needs whether or not the program asked for them:
  // why a call failed that has no errcode_ret, and a command's event for its
  // device times (one the profiler supplies is released once read).
  [[gnu::always_inline]] static void supply_outputs(Call& c, LentOutputs& lent) {
    if constexpr (kErrcode >= 0)
      if (!std::get<kErrcode>(c.args)) std::get<kErrcode>(c.args) = &lent.errcode;
    if constexpr (kEvent >= 0) {
      if (c.device && keeps_commands(c.record)) {
        c.app_event = std::get<kEvent>(c.args) != nullptr;
        if (!c.app_event) std::get<kEvent>(c.args) = &lent.event;
      }
    }
  }

  // Before the program's release of a queue, context or device can free
  // what an event the profiler holds depends on, the profiler reads what has
  // completed on its queues and lets go of those events (not timed: before
  // the call's own start).
  [[gnu::always_inline]] static void let_go_before_release(Call& c) {
    if constexpr (kRole == SlotRole::frees_queues) {
      if (c.device) let_go_of_commands_on(object_type_of<Arg<0, A...>>(), std::get<0>(c.args));
    }
  }

  // Queue properties: queues are made profiling-enabled for device times;
  // the program still sees the properties it asked for.
  [[gnu::always_inline]] static void add_queue_profiling(Call& c, LentOutputs& lent) {
    if constexpr (kRole == SlotRole::makes_queue) {
      if (c.device && !(std::get<2>(c.args) & CL_QUEUE_PROFILING_ENABLE)) {
        std::get<2>(c.args) |= CL_QUEUE_PROFILING_ENABLE;
        c.profiling_added = true;
      }
    } else if constexpr (kRole == SlotRole::makes_queue_listed) {
      if (c.device && with_profiling(std::get<2>(c.args), lent.properties, &lent.pair_appended, &lent.given_empty)) {
        std::get<2>(c.args) = lent.properties;
        c.profiling_added = true;
      }
    }
  }

  // The driver's call, with the answers that would show the profiling the
  // profiler added taken back; a queue the driver refuses to make with
  // profiling is made as the program asked.
  [[gnu::always_inline]] static void call_driver(Call& c, LentOutputs&, A... a) {
    Function* forward = reinterpret_cast<Function*>(g_driver_tier[Slot]);
    auto& args = c.args;
    if constexpr (kRole == SlotRole::hides_event_profiling) {
      // No profiling the program did not ask for.
      if (profiling_hidden(std::get<0>(args))) c.value = CL_PROFILING_INFO_NOT_AVAILABLE;
      else c.value = std::apply(forward, args);
    } else if constexpr (kRole == SlotRole::hides_queue_profiling) {
      ObjectEntry* e = find_object(std::get<0>(args));
      std::uint8_t flags = e ? e->flags.load(std::memory_order_relaxed) : 0;
      if ((flags & kProfilingAdded) && std::get<1>(args) == CL_QUEUE_PROPERTIES_ARRAY)
        c.value = answer_properties_array(std::get<0>(args), e->info.load(), std::get<2>(args), std::get<3>(args),
                                          std::get<4>(args));
      else {
        c.value = std::apply(forward, args);
        if (c.value == CL_SUCCESS && (flags & kProfilingAdded) && std::get<1>(args) == CL_QUEUE_PROPERTIES &&
            std::get<3>(args) && std::get<2>(args) >= sizeof(cl_command_queue_properties))
          *static_cast<cl_command_queue_properties*>(std::get<3>(args)) &=
              ~cl_command_queue_properties(CL_QUEUE_PROFILING_ENABLE);
      }
    } else if constexpr (std::is_void_v<R>) {
      std::apply(forward, args);
    } else {
      c.value = std::apply(forward, args);
    }
    if constexpr (kMakesQueue) {
      if (!c.value && c.profiling_added) {
        // The driver refused profiling with these properties: the
        // program's own call, unchanged.
        std::get<2>(args) = std::get<2>(std::tuple<A...>(a...));
        c.profiling_added = false;
        c.value = std::apply(forward, args);
      }
    }
  }

  // The call's status, and the program's errcode_ret as it gave it.
  [[gnu::always_inline]] static void take_result(Call& c, LentOutputs& lent) {
    if constexpr (std::is_same_v<R, cl_int>) c.result = c.value;
    else if constexpr (kErrcode >= 0) c.result = *std::get<kErrcode>(c.args);
    if constexpr (kErrcode >= 0)
      if (std::get<kErrcode>(c.args) == &lent.errcode) std::get<kErrcode>(c.args) = nullptr;
  }

  // An event's reference count as the program counts it: without the one
  // the profiler holds.
  [[gnu::always_inline]] static void hide_profiler_hold(Call& c) {
    if constexpr (kRole == SlotRole::hides_event_hold) {
      auto& args = c.args;
      if (c.result == CL_SUCCESS && std::get<1>(args) == CL_EVENT_REFERENCE_COUNT && std::get<3>(args)) {
        ObjectEntry* e = find_object(std::get<0>(args));
        auto* count = static_cast<cl_uint*>(std::get<3>(args));
        if (e && (e->flags.load(std::memory_order_relaxed) & kProfilerHolds) && *count > 1) --*count;
      }
    }
  }

  // Objects as the program holds them, and the kernel a call names.
  [[gnu::always_inline]] static void note_objects(Call& c, LentOutputs& lent) {
    auto& args = c.args;
    if constexpr (second_is_kernel<A...>())
      c.name = kernel_name_of(std::get<1>(args), c.result == CL_SUCCESS, &c.kernel_entry);
    if constexpr (object_type_of<R>() != ObjectType::none) {
      if (c.value) {
        std::uint32_t info = 0;
        std::uint8_t flags = 0;
        if constexpr (kRole == SlotRole::names_kernel) {
          info = c.name = intern_name(std::get<1>(args));
        } else if constexpr (kRole == SlotRole::clones_kernel) {
          info = c.name = kernel_name_of(std::get<0>(args), true);
        } else if constexpr (kMakesQueue) {
          note_queue(c.value, std::get<0>(args), std::get<1>(args));
          info = (lent.pair_appended ? kPairAppended : 0u) | (lent.given_empty ? kGivenEmpty : 0u);
          if (c.profiling_added) flags = kProfilingAdded;
        }
        note_created(c.value, object_type_of<R>(), Slot, info, flags);
      }
    }
    if constexpr (kRole == SlotRole::makes_kernels) {
      cl_kernel* kernels = std::get<2>(args);
      if (c.result == CL_SUCCESS && kernels) {
        cl_uint made = std::get<1>(args);
        if (cl_uint* count = std::get<3>(args); count && *count < made) made = *count;
        for (cl_uint i = 0; i < made; ++i) {
          char kernel_name[256] = "";
          M3D_DRIVER(clGetKernelInfo)
          (kernels[i], CL_KERNEL_FUNCTION_NAME, sizeof kernel_name - 1, kernel_name, nullptr);
          note_created(kernels[i], ObjectType::kernel, Slot, intern_name(kernel_name));
        }
      }
    }
    if constexpr (kEvent >= 0) {
      // A command's event that the program asked for is an object it now
      // holds. Where commands are kept, note_command counts it with the
      // profiler's hold; else it is counted here, for the leak report.
      if (c.result == CL_SUCCESS && !(c.device && keeps_commands(c.record)) && g_plan.counts)
        if (cl_event* out = std::get<kEvent>(args); out && *out) note_created(*out, ObjectType::event, Slot);
    }
    if constexpr (kRetain) {
      if (c.result == CL_SUCCESS) note_retained(std::get<0>(args));
    }
    if constexpr (kRelease) {
      if (c.result == CL_SUCCESS) note_released(std::get<0>(args));
    }
  }

  // Commands: an enqueued one goes to the reader (with a flow from its
  // call, when the call is on the timeline); a wait asks the reader to
  // come; a paused run's first call leaves the shim tier.
  [[gnu::always_inline]] static void note_commands(Call& c, bool flow) {
    if constexpr (kEvent >= 0) {
      if (c.result == CL_SUCCESS && c.device && keeps_commands(c.record)) {
        cl_event event = *std::get<kEvent>(c.args);
        if (event) {
          CommandDetail detail;
          describe_command<Slot>(c.args, detail);
          c.command =
              note_command(c.record, event, c.app_event, std::get<0>(c.args), c.t0, c.t1, Slot, c.name, detail, flow);
        }
      }
      if constexpr (kRole == SlotRole::launches) {
        if (c.result == CL_SUCCESS && c.device)
          note_first_launch(c.kernel_entry, std::get<1>(c.args), std::get<0>(c.args), c.name);
      }
    }
    if constexpr (kRole == SlotRole::waits) {
      if (c.device) nudge_reader();
    }
    if constexpr (kRole == SlotRole::starts_run) {
      if (g_pause_at_start.exchange(false, std::memory_order_relaxed)) g_select_tier(0);
    }
  }

  // A build, compile or link: its record, and after a failed one's error
  // line the device's build log.
  [[gnu::always_inline]] static void note_build(Call& c) {
    if constexpr (kRole == SlotRole::builds) {
      auto& args = c.args;
      cl_program program;
      bool asynchronous;
      if constexpr (Slot == slot::clLinkProgram) program = c.value, asynchronous = std::get<6>(args) != nullptr;
      else if constexpr (Slot == slot::clCompileProgram)
        program = std::get<0>(args), asynchronous = std::get<7>(args) != nullptr;
      else program = std::get<0>(args), asynchronous = std::get<4>(args) != nullptr;
      if (c.device) ::m3dtools::note_build(Slot, program, std::get<3>(args), asynchronous, c.result, c.t1 - c.t0);
      if (c.result != CL_SUCCESS && g_settings.errors) [[unlikely]]
        log_build_failure(Slot, c.result, program, std::get<3>(args), std::get<1>(args), std::get<2>(args));
    }
  }

  // The host record: the function's statistics, the timeline, the failed
  // calls' count and error line, and the call log.
  [[gnu::always_inline]] static void record_host_call(Call& c, const std::tuple<A...>& given, HostEvent* host) {
    if (g_settings.host_timing) add_time(c.record->host[Slot], c.t1 - c.t0);
    if (host) {
      *host = HostEvent{c.t0,      c.t1,     key_word<0>(given),  key_word<1>(given),
                        c.command, c.result, std::uint16_t(Slot), c.name};
      hand_on_host_event(c.record);
    }
    if (c.result != CL_SUCCESS) [[unlikely]] {
      count_failure(c.record, Slot, c.result);
      if (g_settings.errors) log_error<Slot>(c.result, given);
    }
    if (g_plan.call_lines) [[unlikely]]
      log_call<Slot>(c.record, c.result, &c.value, c.t0, c.t1, c.name, given);
  }
};

template <typename T>
constexpr std::uint8_t key_kind() {
  if constexpr (std::is_pointer_v<T>) return kKeyHex;
  else if constexpr (std::is_integral_v<T>) return kKeyDecimal;
  else return kKeyNone;
}

template <typename Signature>
struct KeyKinds;
template <typename R, typename... A>
struct KeyKinds<R(A...)> {
  static constexpr std::uint8_t first() {
    if constexpr (sizeof...(A) >= 1) return key_kind<Arg<0, A...>>();
    else return kKeyNone;
  }
  static constexpr std::uint8_t second() {
    if constexpr (sizeof...(A) >= 2) return key_kind<Arg<1, A...>>();
    else return kKeyNone;
  }
};

// What a function's full shim does beyond timing, for choosing each slot's
// shim at the start of a run.
template <int Slot, typename Signature>
struct Traits;
template <int Slot, typename R, typename... A>
struct Traits<Slot, R(A...)> {
  static constexpr std::uint8_t value() {
    using S = Shim<Slot, R(A...)>;
    std::uint8_t traits = traits_of(S::kRole);
    if (S::kEvent >= 0) traits |= kTraitCommand;
    if (object_type_of<R>() != ObjectType::none) traits |= kTraitObjects;
    if (S::kRetain || S::kRelease) traits |= kTraitCounts;
    return traits;
  }
};

}  // namespace

const std::uint8_t kSlotTraits[kSlots] = {
#define KX_API(slot, name, ...) Traits<slot, kx_sig::name>::value(),
#include "kx_api.def"
};

const std::uint8_t kKeyKinds[kSlots][2] = {
#define KX_API(slot, name, ...) {KeyKinds<kx_sig::name>::first(), KeyKinds<kx_sig::name>::second()},
#include "kx_api.def"
};

namespace {

// By slot and mode, the shim that the slot's exported shim jumps to; the
// driver tier itself for kForward (filled in by set_slot_mode).
using Entry = void (*)();
template <int Slot, typename Signature>
struct Entries;
template <int Slot, typename R, typename... A>
struct Entries<Slot, R(A...)> {
  using S = Shim<Slot, R(A...)>;
  static constexpr std::array<Entry, kModes> value() {
    std::array<Entry, kModes> entries{};
    entries[kForward] = reinterpret_cast<Entry>(&S::forward);
    entries[kHostTimingOnly] = reinterpret_cast<Entry>(&S::timed);
    entries[kFull] = reinterpret_cast<Entry>(&S::measured);
    entries[kChecked] = reinterpret_cast<Entry>(&S::template checked<false>);
    entries[kTimedChecked] = reinterpret_cast<Entry>(&S::template checked<true>);
    return entries;
  }
};
#define M3D_ENTRIES_SHIM(slot, name) Entries<slot, kx_sig::name>::value(),
#define M3D_ENTRIES_NO_SHIM(slot, name) std::array<Entry, kModes>{},
const std::array<Entry, kModes> kEntries[kSlots] = {
#define KX_API(slot, name, result, params, not_ready, driver_tier, version, ...) \
  KX_CAT(M3D_ENTRIES_, KX_SHIM_KIND(__VA_ARGS__))(slot, name)
#include "kx_api.def"
};

}  // namespace

// Until a run chooses the modes (a shim called before the tools library
// starts, or while it starts on another thread), each slot forwards to the
// driver tier.
void* g_slot_entry[kSlots] = {
#define KX_API(slot, ...) reinterpret_cast<void*>(kEntries[slot][kForward]),
#include "kx_api.def"
};

void set_slot_mode(int slot_number, std::uint8_t mode) {
  g_slot_mode[slot_number] = mode;
  Entry entry = kEntries[slot_number][mode];
  // Forwarding goes straight to the driver tier where there is one.
  if (mode == kForward && g_driver_tier[slot_number]) g_slot_entry[slot_number] = g_driver_tier[slot_number];
  else if (entry) g_slot_entry[slot_number] = reinterpret_cast<void*>(entry);
}

// Each shim is exported under its shim name as a second symbol of its
// function; the rows marked NO_SHIM have none.
#define M3D_SHIM_SHIM(slot, name) KX_EXPORT_ALIAS(mCLShimAPI_##name, (&Shim<slot, kx_sig::name>::call));
#define M3D_SHIM_NO_SHIM(slot, name)
[[gnu::used]] static void shim_exports() {
#define KX_API(slot, name, result, params, not_ready, driver_tier, version, ...) \
  KX_CAT(M3D_SHIM_, KX_SHIM_KIND(__VA_ARGS__))(slot, name)
#include "kx_api.def"
}

}  // namespace m3dtools
