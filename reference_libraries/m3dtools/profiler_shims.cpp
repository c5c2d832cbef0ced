// The shim tier: one shim per API function of the list but those marked
// NO_SHIM, exported as mCLShimAPI_<name>. Each one times the driver-tier
// call it forwards to and keeps what the controls ask for in its thread's
// record. A function whose objects or commands the profiler must know about
// (creating, retaining, releasing, enqueueing, queues' and events' queries)
// has its extra step below, beside the generic one, saying why.
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kx_export_alias.h"
#include "kx_name_prefixes.h"
#include "profiler_log.h"
#include "profiler_objects.h"
#include "profiler_queues.h"
#include "profiler_state.h"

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
// made before profiling started) asked of the driver once and kept.
std::uint16_t kernel_name_of(cl_kernel kernel) {
  if (!kernel) return 0;
  ObjectEntry* e = find_object(kernel);
  if (e && e->type.load(std::memory_order_relaxed) == ObjectType::kernel)
    return std::uint16_t(e->info.load(std::memory_order_relaxed));
  char name[256] = "";
  if (M3D_DRIVER(clGetKernelInfo)(kernel, CL_KERNEL_FUNCTION_NAME, sizeof name - 1, name, nullptr) != CL_SUCCESS)
    return 0;
  std::uint16_t id = intern_name(name);
  note_seen(kernel, ObjectType::kernel, id);
  return id;
}

// The error line of a failed call: the function, the error's name and the
// arguments, with a kernel's name and the work sizes of a launch spelt out.
template <int Slot, typename... A>
[[gnu::noinline, gnu::cold]] void log_error(cl_int code, const std::tuple<A...>& args) {
  char text[768];
  char* p = text;
  char* end = text + sizeof text;
  *p = '\0';
  append(&p, end, "(");
  std::apply([&](auto... a) {
    bool first = true;
    ((append(&p, end, first ? "" : ", "), append_argument(&p, end, a), first = false), ...);
  }, args);
  append(&p, end, ")");
  if constexpr (second_is_kernel<A...>()) {
    if (const char* name = interned_name(kernel_name_of(std::get<1>(args)))) {
      append(&p, end, " kernel ");
      append(&p, end, name);
    }
  }
  if constexpr (Slot == slot::clEnqueueNDRangeKernel) {
    cl_uint dims = std::get<2>(args);
    const char* labels[] = {" global [", " local ["};
    const size_t* sizes[] = {std::get<4>(args), std::get<5>(args)};
    for (int s = 0; s < 2; ++s) {
      if (!sizes[s] || !dims) continue;
      append(&p, end, labels[s]);
      for (cl_uint d = 0; d < dims && d < 3; ++d) {  // no more than a valid launch has
        if (d) append(&p, end, ", ");
        append_decimal(&p, end, (long long)sizes[s][d]);
      }
      append(&p, end, dims > 3 ? ", ...]" : "]");
    }
  }
  char scratch[16];
  M3D_LOG(kLogError, "%s: %s %s", kFunctionNames[Slot].data(), error_name(code, scratch), text);
}

template <int Slot>
[[gnu::noinline]] void log_call(cl_int result, std::uint64_t duration_ticks) {
  char scratch[16];
  M3D_LOG(kLogInfo, "call %s -> %s in %.3f us", kFunctionNames[Slot].data(), error_name(result, scratch),
          double(g_clock.span_ns(duration_ticks)) / 1000.0);
}

// A queue's properties as the driver should see them: the application's,
// with profiling on. Returns false when the application asked for it itself.
bool with_profiling(const cl_queue_properties* given, cl_queue_properties (&out)[64], bool* appended,
                    bool* given_empty) {
  std::size_t n = 0;
  bool found = false, had_profiling = false;
  for (; given && given[n] && n + 3 < 64; n += 2) {
    out[n] = given[n];
    out[n + 1] = given[n + 1];
    if (given[n] == CL_QUEUE_PROPERTIES) {
      found = true;
      had_profiling = (given[n + 1] & CL_QUEUE_PROFILING_ENABLE) != 0;
      out[n + 1] |= CL_QUEUE_PROFILING_ENABLE;
    }
  }
  if (given && given[n]) return false;  // too long to copy: left as it is
  *appended = !found;
  *given_empty = n == 0;
  if (!found) {
    out[n++] = CL_QUEUE_PROPERTIES;
    out[n++] = CL_QUEUE_PROFILING_ENABLE;
  }
  out[n] = 0;
  return !had_profiling;
}

// A queue entry's info: its queue id, and how the profiler changed its properties.
constexpr std::uint32_t kPairAppended = 1u << 31, kGivenEmpty = 1u << 30;

// CL_QUEUE_PROPERTIES_ARRAY of a queue the profiler changed, as the
// application gave it: profiling off again, the pair the profiler added gone.
cl_int answer_properties_array(cl_command_queue queue, std::uint32_t info, size_t size, void* value, size_t* size_ret) {
  const bool appended = info & kPairAppended, given_empty = info & kGivenEmpty;
  cl_queue_properties held[64];
  size_t held_size = 0;
  cl_int result = M3D_DRIVER(clGetCommandQueueInfo)(queue, CL_QUEUE_PROPERTIES_ARRAY, sizeof held, held, &held_size);
  if (result != CL_SUCCESS) return M3D_DRIVER(clGetCommandQueueInfo)(queue, CL_QUEUE_PROPERTIES_ARRAY, size, value, size_ret);
  std::size_t n = held_size / sizeof held[0], kept = 0;
  for (std::size_t i = 0; i + 1 < n && held[i]; i += 2) {
    cl_queue_properties v = held[i + 1];
    if (held[i] == CL_QUEUE_PROPERTIES) {
      v &= ~cl_queue_properties(CL_QUEUE_PROFILING_ENABLE);
      if (appended) continue;
    }
    held[kept++] = held[i];
    held[kept++] = v;
  }
  // An application that gave no properties is told of none, as a driver
  // tells it.
  if (n && !(given_empty && kept == 0)) held[kept++] = 0;
  size_t answer = kept * sizeof held[0];
  if (value && size < answer) return CL_INVALID_VALUE;
  if (value) std::memcpy(value, held, answer);
  if (size_ret) *size_ret = answer;
  return CL_SUCCESS;
}

// Whether the application made the event's queue without profiling (the
// profiler turned it on).
bool profiling_hidden(cl_event event) {
  cl_command_queue queue = nullptr;
  if (M3D_DRIVER(clGetEventInfo)(event, CL_EVENT_COMMAND_QUEUE, sizeof queue, &queue, nullptr) != CL_SUCCESS ||
      !queue)
    return false;
  ObjectEntry* e = find_object(queue);
  return e && (e->flags.load(std::memory_order_relaxed) & kProfilingAdded);
}

// A command that was enqueued: its event awaits reading. The program's own
// event is also an object the program now holds.
void note_command(ThreadRecord* record, cl_event event, bool app_event, cl_command_queue queue, std::uint64_t t0,
                  std::uint64_t t1, int slot_number, std::uint16_t name) {
  std::size_t n = record->pending_count.load(std::memory_order_relaxed);
  if (n >= std::size_t(g_settings.device_commands)) {
    if (app_event) note_created(event, ObjectType::event, slot_number);
    else M3D_DRIVER(clReleaseEvent)(event);
    record->commands_untimed.fetch_add(1, std::memory_order_relaxed);
    if (!g_closed.load(std::memory_order_relaxed)) harvest(record, false);
    return;
  }
  if (app_event) {
    // The profiler holds the application's event until it has read it; the
    // reference it adds is not counted in what the application is told.
    M3D_DRIVER(clRetainEvent)(event);
    note_created(event, ObjectType::event, slot_number, 0, kProfilerHolds);
  }
  record->pending[n] = PendingCommand{event, queue, t0, t1, std::uint16_t(slot_number), name, app_event};
  record->pending_count.store(n + 1, std::memory_order_release);
  if (n + 1 >= record->next_harvest && !g_closed.load(std::memory_order_relaxed)) harvest(record, false);
}

// One call's duration into its function's statistics (the owner thread is
// the only writer; the final report reads them).
inline void add_time(HostStat& stat, std::uint64_t d) {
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
  static constexpr int kEvent = event_out_index<A...>();
  static constexpr int kErrcode = errcode_index<R, A...>();
  static constexpr std::string_view kName = kFunctionNames[Slot];
  static constexpr bool kRetain = kName.starts_with("clRetain") && sizeof...(A) == 1;
  static constexpr bool kRelease = kName.starts_with("clRelease") && sizeof...(A) == 1;

  static R call(A... a) {
    std::uint8_t mode = g_slot_mode[Slot];
    if (mode == kForward) return reinterpret_cast<Function*>(g_driver[Slot])(a...);
    if (mode == kHostTimingOnly) return timed(a...);
    return measured(a...);
  }

  // Host timing alone. The record is found after the call, so that only
  // the start time outlives it (the arguments go straight to the driver).
  [[gnu::noinline]] static R timed(A... a) {
    Function* forward = reinterpret_cast<Function*>(g_driver[Slot]);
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

  [[gnu::noinline]] static R measured(A... a) {
    Function* forward = reinterpret_cast<Function*>(g_driver[Slot]);
    ThreadRecord* record = this_thread();
    if (!record) [[unlikely]]
      return forward(a...);
    std::tuple<A...> args(a...);
    const bool device = g_settings.device_timing || g_settings.timeline;

    // A call that fails without an errcode_ret still tells the profiler why.
    cl_int own_errcode = CL_SUCCESS;
    if constexpr (kErrcode >= 0)
      if (!std::get<kErrcode>(args)) std::get<kErrcode>(args) = &own_errcode;
    // A command's event is needed for its device times; one the profiler
    // supplies is released once read.
    cl_event own_event = nullptr;
    bool app_event = false;
    if constexpr (kEvent >= 0) {
      if (device && record->pending) {
        app_event = std::get<kEvent>(args) != nullptr;
        if (!app_event) std::get<kEvent>(args) = &own_event;
      }
    }
    // Queues are made profiling-enabled for device times; the application
    // still sees the properties it asked for.
    bool profiling_added = false, pair_appended = false, given_empty = false;
    [[maybe_unused]] cl_queue_properties properties[64];
    if constexpr (Slot == slot::clCreateCommandQueue) {
      if (device && !(std::get<2>(args) & CL_QUEUE_PROFILING_ENABLE)) {
        std::get<2>(args) |= CL_QUEUE_PROFILING_ENABLE;
        profiling_added = true;
      }
    } else if constexpr (Slot == slot::clCreateCommandQueueWithProperties) {
      if (device && with_profiling(std::get<2>(args), properties, &pair_appended, &given_empty)) {
        std::get<2>(args) = properties;
        profiling_added = true;
      }
    }

    std::uint64_t t0 = ticks();
    cl_int result = CL_SUCCESS;
    [[maybe_unused]] std::conditional_t<std::is_void_v<R>, int, R> value{};
    if constexpr (Slot == slot::clGetEventProfilingInfo) {
      // No profiling the application did not ask for.
      if (profiling_hidden(std::get<0>(args))) value = CL_PROFILING_INFO_NOT_AVAILABLE;
      else value = std::apply(forward, args);
    } else if constexpr (Slot == slot::clGetCommandQueueInfo) {
      ObjectEntry* e = find_object(std::get<0>(args));
      std::uint8_t flags = e ? e->flags.load(std::memory_order_relaxed) : 0;
      if ((flags & kProfilingAdded) && std::get<1>(args) == CL_QUEUE_PROPERTIES_ARRAY)
        value = answer_properties_array(std::get<0>(args), e->info.load(), std::get<2>(args), std::get<3>(args),
                                        std::get<4>(args));
      else {
        value = std::apply(forward, args);
        if (value == CL_SUCCESS && (flags & kProfilingAdded) && std::get<1>(args) == CL_QUEUE_PROPERTIES &&
            std::get<3>(args) && std::get<2>(args) >= sizeof(cl_command_queue_properties))
          *static_cast<cl_command_queue_properties*>(std::get<3>(args)) &= ~cl_command_queue_properties(CL_QUEUE_PROFILING_ENABLE);
      }
    } else if constexpr (std::is_void_v<R>) {
      std::apply(forward, args);
    } else {
      value = std::apply(forward, args);
    }
    if constexpr (Slot == slot::clCreateCommandQueue || Slot == slot::clCreateCommandQueueWithProperties) {
      if (!value && profiling_added) {
        // The driver refused profiling with these properties: the
        // application's own call, unchanged.
        std::get<2>(args) = std::get<2>(std::tuple<A...>(a...));
        profiling_added = false;
        value = std::apply(forward, args);
      }
    }
    std::uint64_t t1 = ticks();

    if constexpr (std::is_same_v<R, cl_int>) result = value;
    else if constexpr (kErrcode >= 0) result = *std::get<kErrcode>(args);
    if constexpr (kErrcode >= 0)
      if (std::get<kErrcode>(args) == &own_errcode) std::get<kErrcode>(args) = nullptr;

    // Objects as the application holds them.
    std::uint16_t name = 0;
    if constexpr (second_is_kernel<A...>()) name = kernel_name_of(std::get<1>(args));
    if constexpr (object_type_of<R>() != ObjectType::none) {
      if (value) {
        std::uint32_t info = 0;
        std::uint8_t flags = 0;
        if constexpr (Slot == slot::clCreateKernel) {
          info = name = intern_name(std::get<1>(args));
        } else if constexpr (Slot == slot::clCloneKernel) {
          info = name = kernel_name_of(std::get<0>(args));
        } else if constexpr (Slot == slot::clCreateCommandQueue || Slot == slot::clCreateCommandQueueWithProperties) {
          info = note_queue(value, std::get<1>(args)) | (pair_appended ? kPairAppended : 0u) |
                 (given_empty ? kGivenEmpty : 0u);
          if (profiling_added) flags = kProfilingAdded;
        }
        note_created(value, object_type_of<R>(), Slot, info, flags);
      }
    }
    if constexpr (Slot == slot::clCreateKernelsInProgram) {
      cl_kernel* kernels = std::get<2>(args);
      if (result == CL_SUCCESS && kernels) {
        cl_uint made = std::get<1>(args);
        if (cl_uint* count = std::get<3>(args); count && *count < made) made = *count;
        for (cl_uint i = 0; i < made; ++i) {
          char kernel_name[256] = "";
          M3D_DRIVER(clGetKernelInfo)(kernels[i], CL_KERNEL_FUNCTION_NAME, sizeof kernel_name - 1, kernel_name, nullptr);
          note_created(kernels[i], ObjectType::kernel, Slot, intern_name(kernel_name));
        }
      }
    }
    if constexpr (kRetain) {
      if (result == CL_SUCCESS) note_retained(std::get<0>(args));
    }
    if constexpr (kRelease) {
      if (result == CL_SUCCESS) note_released(std::get<0>(args));
    }
    if constexpr (Slot == slot::clGetEventInfo) {
      if (result == CL_SUCCESS && std::get<1>(args) == CL_EVENT_REFERENCE_COUNT && std::get<3>(args)) {
        ObjectEntry* e = find_object(std::get<0>(args));
        auto* count = static_cast<cl_uint*>(std::get<3>(args));
        if (e && (e->flags.load(std::memory_order_relaxed) & kProfilerHolds) && *count > 1) --*count;
      }
    }
    if constexpr (kEvent >= 0) {
      if (result == CL_SUCCESS && device && record->pending) {
        cl_event event = *std::get<kEvent>(args);
        if (event) note_command(record, event, app_event, std::get<0>(args), t0, t1, Slot, name);
      }
    }
    if constexpr (Slot == slot::clFinish || Slot == slot::clWaitForEvents) {
      if (device && !g_closed.load(std::memory_order_relaxed)) harvest(record, false);
    }
    if constexpr (Slot == slot::clGetPlatformIDs) {
      if (g_pause_at_start.exchange(false, std::memory_order_relaxed)) g_select_tier(0);
    }

    if (g_settings.host_timing) add_time(record->host[Slot], t1 - t0);
    if (record->events) {
      std::size_t n = record->event_count.load(std::memory_order_relaxed);
      if (n < std::size_t(g_settings.timeline_events)) {
        record->events[n] = HostEvent{t0, t1, key_word<0>(args), key_word<1>(args), result, std::uint16_t(Slot), name};
        record->event_count.store(n + 1, std::memory_order_release);
      } else {
        record->events_dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (result != CL_SUCCESS && g_settings.errors) [[unlikely]]
      log_error<Slot>(result, args);
    if (g_settings.call_log) [[unlikely]]
      log_call<Slot>(result, t1 - t0);
    if constexpr (!std::is_void_v<R>) return value;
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
    std::uint8_t traits = 0;
    if (S::kEvent >= 0 || Slot == slot::clFinish || Slot == slot::clWaitForEvents) traits |= kTraitCommand;
    if (object_type_of<R>() != ObjectType::none || S::kRetain || S::kRelease || Slot == slot::clCreateKernelsInProgram)
      traits |= kTraitObjects;
    if (Slot == slot::clGetCommandQueueInfo || Slot == slot::clGetEventInfo || Slot == slot::clGetEventProfilingInfo)
      traits |= kTraitHides;
    if (Slot == slot::clGetPlatformIDs) traits |= kTraitStart;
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
