// clGetExtensionFunctionAddress and its platform form: only the sixteen
// extension names, whole and in their own letter case, are answered, each
// with the library's own public entry point.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_journal.h"
#include "kx_cl.h"
#include "kx_fake_stack.h"
#include "kx_test_support.h"

namespace {

using kx_test::FakeStack;

// The order matters as well as the names: ComparesWholeNamesUnderTheLock expects the library to
// compare them in this sequence.
const char* const kExtensionNames[] = {
    "clCreateFromGLBuffer",      "clCreateFromGLRenderbuffer",    "clCreateFromGLTexture",
    "clCreateFromGLTexture2D",   "clCreateFromGLTexture3D",       "clEnqueueAcquireGLObjects",
    "clEnqueueReleaseGLObjects", "clGetGLContextInfoKHR",         "clGetGLObjectInfo",
    "clGetGLTextureInfo",        "clCreateEventFromEGLSyncKHR",   "clCreateFromEGLImageIMG",
    "clCreateFromEGLImageKHR",   "clEnqueueAcquireEGLObjectsKHR", "clEnqueueReleaseEGLObjectsKHR",
    "clGetKernelSubGroupInfoKHR"};

// Clears the calls made while binding, so that a test's journal starts with its own lookup.
void bind() {
  ASSERT_EQ(clGetPlatformIDs(0, nullptr, nullptr), CL_SUCCESS);
  fake::clear();
}

TEST(ExtensionLookup, AnswersEachExtensionNameWithItsPublicEntryPoint) {
  FakeStack stack("complete");
  bind();
  for (const char* name : kExtensionNames) {
    void* expected = kx_test::library_symbol(name);
    // Without this, a missing export and a failed lookup would both be null and pass as equal.
    ASSERT_NE(expected, nullptr) << name;
    EXPECT_EQ(clGetExtensionFunctionAddress(name), expected) << name;
  }
}

// The names cover a tabled name with a suffix, a bare prefix, wrong letter case, the empty string,
// and functions that exist but are not in the table. Null is also answered with null.
TEST(ExtensionLookup, NearMissesAndOtherExportsAreNotAnswered) {
  FakeStack stack("complete");
  bind();
  for (const char* name : {"clGetGLObjectInfoKHR", "clCreateFromGL", "clcreatefromglbuffer", "CLCREATEFROMGLBUFFER", "",
                           "clCreateBuffer", "clCreateEventFromGLsyncKHR", "clCreatePerfMonitorMERO",
                           "clIcdGetPlatformIDsKHR", "clCreateSubDevicesEXT", "clGetSyncObjFromCLEventMERO"})
    EXPECT_EQ(clGetExtensionFunctionAddress(name), nullptr) << '"' << name << '"';
  EXPECT_EQ(clGetExtensionFunctionAddress(nullptr), nullptr);
}

// The name sought is fifth in the table, so a lookup that stops at its hit makes exactly five
// comparisons.
TEST(ExtensionLookup, ComparesWholeNamesUnderTheLock) {
  FakeStack stack("complete");
  bind();
  EXPECT_EQ(clGetExtensionFunctionAddress("clCreateFromGLTexture3D"),
            kx_test::library_symbol("clCreateFromGLTexture3D"));
  auto calls = fake::calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front().name, "kx_common_lock_global_mutex");
  EXPECT_STREQ(reinterpret_cast<const char*>(calls.front().args[1]), "mCLDrvAPI_clGetExtensionFunctionAddress");
  EXPECT_EQ(calls.back().name, "kx_common_unlock_global_mutex");
  // Table order, each table name compared with its terminator, up to the hit.
  std::vector<std::string> compared;
  for (const auto& c : calls)
    if (c.name == "os_strncmp") {
      const char* table_name = reinterpret_cast<const char*>(c.args[1]);
      // Counting the terminator is what makes the match whole. Over the 17 characters of
      // "clGetGLObjectInfo" alone, "clGetGLObjectInfoKHR" would match; the 18th sets the
      // terminator against 'K' and rejects it.
      EXPECT_EQ(c.args[2], std::strlen(table_name) + 1) << table_name;
      compared.push_back(table_name);
    }
  EXPECT_EQ(compared, std::vector<std::string>(kExtensionNames, kExtensionNames + 5));
}

// Two names that are found and two that are not, each with a null platform and with 0x77. The
// latter is no real object, so the platform can be neither checked nor read through.
TEST(ExtensionLookup, PlatformFormAnswersLikeThePlainFormForAnyPlatform) {
  FakeStack stack("complete");
  bind();
  for (const char* name : {"clGetGLContextInfoKHR", "clGetKernelSubGroupInfoKHR", "clCreateBuffer", ""})
    for (cl_platform_id platform : {static_cast<cl_platform_id>(nullptr), reinterpret_cast<cl_platform_id>(0x77)})
      EXPECT_EQ(clGetExtensionFunctionAddressForPlatform(platform, name), clGetExtensionFunctionAddress(name)) << name;
}

// The platform form adds no section or lock of its own: the trace holds one begin and one end
// under the plain function's name, and the lock is taken once. Exact equality of the trace text
// would expose a second, nested section.
TEST(ExtensionLookup, PlatformFormTracesOneSectionOfThePlainLookup) {
  FakeStack stack("complete", kx_test::kTraceTags);
  bind();
  fake::set_tracing_bit(true);
  clGetExtensionFunctionAddressForPlatform(nullptr, "clGetGLObjectInfo");
  EXPECT_EQ(stack.trace(), FakeStack::begin_line("clGetExtensionFunctionAddress") + FakeStack::end_line());
  EXPECT_EQ(fake::calls_named("kx_common_lock_global_mutex").size(), 1u);
}

TEST(ExtensionLookup, ReturnedAddressBehavesAsThePublicEntryPoint) {
  FakeStack stack("complete");
  bind();
  using GetGLContextInfo = decltype(&clGetGLContextInfoKHR);
  auto fn = reinterpret_cast<GetGLContextInfo>(clGetExtensionFunctionAddress("clGetGLContextInfoKHR"));
  ASSERT_NE(fn, nullptr);
  // The planted error can only come back through `fn` if the returned address leads to this driver
  // call.
  fake::set_result("kx_get_gl_context_info_khr", std::uintptr_t(CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR));
  size_t size = 0;
  EXPECT_EQ(fn(nullptr, CL_CURRENT_DEVICE_FOR_GL_CONTEXT_KHR, 0, nullptr, &size),
            CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR);
  EXPECT_EQ(fake::calls_named("kx_get_gl_context_info_khr").size(), 1u);
}

// The name is one that is found after binding, so the null answer here is due to the unbound state
// and not to the table.
TEST(ExtensionLookup, BeforeBindingBothFormsAnswerNullWithoutLocking) {
  FakeStack stack("complete");
  EXPECT_EQ(clGetExtensionFunctionAddress("clGetGLObjectInfo"), nullptr);
  EXPECT_EQ(clGetExtensionFunctionAddressForPlatform(nullptr, "clGetGLObjectInfo"), nullptr);
  EXPECT_TRUE(fake::calls().empty());
}

}  // namespace
