// The shared library as a host loads it: by name, with the exports found by
// dlsym, and automation strings from libAutomation.so.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/fixture.h"

namespace {

using ekvotest::Bstr;

TEST(SharedLibrary, ExportsWorkWhenLoadedByName) {
  std::string dir = (std::filesystem::temp_directory_path() / "ekvo-abi-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  setenv("EKVO_LOG_DIR", dir.c_str(), 1);
  setenv("EKVO_PORTS_DIR", dir.c_str(), 1);

  void* lib = dlopen(EKVO_LINK_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto openSes = reinterpret_cast<uint8_t (*)(int32_t, int32_t, BSTR, BSTR)>(dlsym(lib, "OpenSes"));
  auto getLastErr = reinterpret_cast<void (*)(BSTR*)>(dlsym(lib, "GetLastErr"));
  auto getLastErrorPath = reinterpret_cast<void (*)(BSTR*)>(dlsym(lib, "GetLastErrorPath"));
  auto getBarLen = reinterpret_cast<uint8_t (*)(int32_t*)>(dlsym(lib, "GetBarLen"));
  ASSERT_TRUE(openSes && getLastErr && getLastErrorPath && getBarLen);
  EXPECT_EQ(dlsym(lib, "_ZN4ekvo4linkEv"), nullptr);

  Bstr model(u"700.01"), version(u"7101");
  EXPECT_EQ(openSes(0, 9600, model.get(), version.get()), 0);
  Bstr err;
  getLastErr(err.out());
  EXPECT_EQ(err.str(), u"401");
  int32_t len = 5;
  EXPECT_EQ(getBarLen(&len), 0);
  getLastErr(err.out());  // frees the previous text
  EXPECT_EQ(err.str(), u"403");
  Bstr path;
  getLastErrorPath(path.out());
  EXPECT_EQ(path.utf8(), dir + "/EcrOffline.LastError");
  EXPECT_TRUE(std::filesystem::exists(path.utf8()));
  dlclose(lib);
  std::filesystem::remove_all(dir);
}

}  // namespace
