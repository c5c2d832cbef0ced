// Arguments as the profiler's call log and error lines show them: the format
// of each parameter follows from its type in the API list, constants are
// named from the Khronos header, strings are read only where allowed.
#include <gtest/gtest.h>

#include <string>

#include "profiler_arguments.h"

namespace {

using namespace m3dtools;

std::string shown(int slot_number, int index, std::uint64_t word, bool readable = true, std::size_t room = 256) {
  char text[256];
  char* p = text;
  text[0] = '\0';
  append_argument_text(&p, text + room, kArgFormats[slot_number][index], word, readable);
  return text;
}

std::uint64_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

struct Case {
  int slot;
  int index;
  std::uint64_t word;
  const char* expected;
};

TEST(ProfilerArguments, EachParameterIsShownAsItsTypeSays) {
  const Case cases[] = {
      {slot::clGetDeviceInfo, 1, CL_DEVICE_NAME, "CL_DEVICE_NAME"},
      {slot::clGetDeviceInfo, 2, 64, "64"},
      {slot::clGetDeviceInfo, 3, 0, "NULL"},
      {slot::clGetDeviceInfo, 0, 0x1234, "0x1234"},
      {slot::clGetDeviceInfo, 1, 0x7777, "0x7777"},  // no such constant
      {slot::clGetKernelWorkGroupInfo, 2, CL_KERNEL_WORK_GROUP_SIZE, "CL_KERNEL_WORK_GROUP_SIZE"},
      {slot::clGetEventProfilingInfo, 1, CL_PROFILING_COMMAND_END, "CL_PROFILING_COMMAND_END"},
      {slot::clCreateBuffer, 1, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, "CL_MEM_READ_WRITE|CL_MEM_COPY_HOST_PTR"},
      {slot::clCreateBuffer, 1, CL_MEM_READ_ONLY | (1ull << 40), "CL_MEM_READ_ONLY|0x10000000000"},
      {slot::clCreateBuffer, 1, 0, "0"},
      {slot::clCreateContextFromType, 1, CL_DEVICE_TYPE_ALL, "CL_DEVICE_TYPE_ALL"},
      {slot::clCreateContextFromType, 1, CL_DEVICE_TYPE_CPU | CL_DEVICE_TYPE_GPU,
       "CL_DEVICE_TYPE_CPU|CL_DEVICE_TYPE_GPU"},
      {slot::clCreateCommandQueue, 2, CL_QUEUE_PROFILING_ENABLE, "CL_QUEUE_PROFILING_ENABLE"},
      {slot::clEnqueueMapBuffer, 3, CL_MAP_READ | CL_MAP_WRITE, "CL_MAP_READ|CL_MAP_WRITE"},
      {slot::clEnqueueReadBuffer, 2, CL_TRUE, "CL_TRUE"},
      {slot::clEnqueueReadBuffer, 2, CL_FALSE, "CL_FALSE"},
      {slot::clCreateSampler, 2, CL_ADDRESS_CLAMP, "CL_ADDRESS_CLAMP"},
      {slot::clCreateSampler, 3, CL_FILTER_LINEAR, "CL_FILTER_LINEAR"},
      {slot::clSetKernelArg, 1, 3, "3"},
      {slot::clCreateContext, 3, 0xdead, "0xdead"},  // a callback: an address
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown(c.slot, c.index, c.word), c.expected) << kFunctionNames[c.slot] << " argument " << c.index;
}

TEST(ProfilerArguments, StringsAreReadOnlyWhereAllowedQuotedEscapedAndCutWhole) {
  const char* name = "saxpy";
  EXPECT_EQ(shown(slot::clCreateKernel, 1, address(name)), "\"saxpy\"");
  EXPECT_EQ(shown(slot::clCreateKernel, 1, address(name), false).substr(0, 2), "0x");
  EXPECT_EQ(shown(slot::clCreateKernel, 1, 0), "NULL");
  EXPECT_EQ(shown(slot::clBuildProgram, 3, address("-D \"N\"\\1\n")), "\"-D \\\"N\\\"\\\\1\\x0a\"");
  // Invalid UTF-8 is escaped; a valid character is kept whole.
  EXPECT_EQ(shown(slot::clCreateKernel, 1,
                  address("a\xc3"
                          "b\xc3\xa9")),
            "\"a\\xc3b\xc3\xa9\"");
  // Past the limit, the string is cut and says so.
  std::string long_name(200, 'k');
  std::string text = shown(slot::clCreateKernel, 1, address(long_name.c_str()));
  std::string expected(kTextShown, 'k');  // built apart: GCC 12 warns of an overlap in '"' + string
  EXPECT_EQ(text, '"' + expected + "\"...");
  // A character across the limit is left out whole, not shown as a stray byte.
  std::string straddling(kTextShown - 1, 'a');
  straddling +=
      "\xc3\xa9"
      "b";
  std::string kept = "\"";  // built by appending: GCC 12 warns of an overlap in "x" + string
  kept.append(kTextShown - 1, 'a');
  kept += "\"...";
  EXPECT_EQ(shown(slot::clCreateKernel, 1, address(straddling.c_str())), kept);
  // Cut by the room left: never half a character, always terminated.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xc3\xa9";
  for (std::size_t room = 2; room < 24; ++room) {
    std::string cut = shown(slot::clCreateKernel, 1, address(accents.c_str()), true, room);
    ASSERT_LT(cut.size(), room);
    for (std::size_t i = 0; i < cut.size(); ++i)
      if (cut[i] == '\xc3') {
        EXPECT_TRUE(i + 1 < cut.size() && cut[i + 1] == '\xa9') << "room " << room << ": " << cut;
      }
  }
}

// Each name is read from its row's "(type) name" spelling: a name after a
// callback's parenthesised parameters, the first and last of a row, the last
// of the longest row, and a row with one parameter.
TEST(ProfilerArguments, EachParameterIsNamedAsItsRowNamesIt) {
  const struct {
    int slot;
    int index;
    const char* expected;
  } cases[] = {
      {slot::clCreateContext, 3, "pfn_notify"},
      {slot::clCreateContext, 4, "user_data"},
      {slot::clEnqueueSVMFree, 3, "pfn_free_func"},
      {slot::clGetDeviceInfo, 0, "device"},
      {slot::clGetDeviceInfo, 4, "param_value_size_ret"},
      {slot::clEnqueueRecordingSVMMERO, 16, "event"},
      {slot::clFinish, 0, "command_queue"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(argument_name(c.slot, c.index), c.expected) << kFunctionNames[c.slot] << " argument " << c.index;
}

TEST(ProfilerArguments, WorkSizesAreListedUpToThreeDimensions) {
  const std::size_t sizes[] = {1024, 16, 2, 99};
  char text[64];
  const struct {
    unsigned dims;
    const char* expected;
  } cases[] = {{1, "[1024]"}, {2, "[1024, 16]"}, {3, "[1024, 16, 2]"}, {4, "[1024, 16, 2]"}, {0, "[]"}};
  for (const auto& c : cases) {
    char* p = text;
    append_sizes(&p, text + sizeof text, sizes, c.dims);
    EXPECT_STREQ(text, c.expected);
  }
  char* p = text;
  append_sizes(&p, text + sizeof text, nullptr, 2);
  EXPECT_STREQ(text, "NULL");
}

}  // namespace
