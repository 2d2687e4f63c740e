// The shared library as a host loads it: by name, with the exports found by
// dlsym, and automation strings from libAutomation.so.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/fixture.h"
#include "tests/support/sim_process.h"

namespace {

using ekvotest::Bstr;

// The library as a host sees it: loaded by name, exports found with dlsym.
class LoadedLink {
 public:
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL keeps the
  // exports out of the global scope, so they are reached through this handle.
  LoadedLink() : lib_(dlopen(EKVO_LINK_SO, RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedLink() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  // To be checked before get, which looks names up in this handle.
  bool loaded() const { return lib_ != nullptr; }
  // F is a plain function type such as uint8_t(BSTR*), and the result is a pointer to it, null if
  // the name is not found. Nothing checks F against the library, so it must match the export
  // exactly.
  template <class F>
  F* get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(lib_, name));
  }

 private:
  // Owned by this object; function pointers from get are not to be called once it is closed.
  void* lib_;
};

// Returns an empty string on failure. Call it before loading the library, so that the variables
// are already set when the library runs.
std::string makeTempDir() {
  std::string dir = (std::filesystem::temp_directory_path() / "ekvo-abi-XXXXXX").string();
  // mkdtemp writes the real name over the X's inside dir, so dir is the created directory
  // afterwards.
  if (mkdtemp(dir.data()) == nullptr) return {};
  // The 1 overwrites an earlier value, so each test in the process gets its own directory.
  setenv("EKVO_LOG_DIR", dir.c_str(), 1);
  setenv("EKVO_PORTS_DIR", dir.c_str(), 1);
  return dir;
}

TEST(SharedLibrary, ExportsWorkWhenLoadedByName) {
  const std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());

  void* lib = dlopen(EKVO_LINK_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto openSes = reinterpret_cast<uint8_t (*)(int32_t, int32_t, BSTR, BSTR)>(dlsym(lib, "OpenSes"));
  auto getLastErr = reinterpret_cast<void (*)(BSTR*)>(dlsym(lib, "GetLastErr"));
  auto getLastErrorPath = reinterpret_cast<void (*)(BSTR*)>(dlsym(lib, "GetLastErrorPath"));
  auto getBarLen = reinterpret_cast<uint8_t (*)(int32_t*)>(dlsym(lib, "GetBarLen"));
  // Stops the test before a missing export could be called through a null pointer.
  ASSERT_TRUE(openSes && getLastErr && getLastErrorPath && getBarLen);
  // The host services of ours are there by name too.
  for (const char* name : {"EkvoSetMessageHandler", "EkvoTakeLogFailure", "EkvoUnwrittenReport", "EkvoKeyErrorAnswer",
                           "EkvoSetGoodsByFields", "EkvoGoodsCapacity"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // This is the mangled form of ekvo::link(); C++ names are to stay hidden.
  EXPECT_EQ(dlsym(lib, "_ZN4ekvo4linkEv"), nullptr);

  Bstr model(u"700.01"), version(u"7101");
  // No simulator is started in this test, so opening is expected to fail and leave an error to
  // read.
  EXPECT_EQ(openSes(0, 9600, model.get(), version.get()), 0);
  Bstr err;
  getLastErr(err.out());
  EXPECT_EQ(err.str(), u"401");
  int32_t len = 5;
  EXPECT_EQ(getBarLen(&len), 0);
  getLastErr(err.out());  // frees the previous text
  // The later failure has replaced the 401.
  EXPECT_EQ(err.str(), u"403");
  Bstr path;
  getLastErrorPath(path.out());
  // Shows that the directory set in the environment was used.
  EXPECT_EQ(path.utf8(), dir + "/EcrOffline.LastError");
  EXPECT_TRUE(std::filesystem::exists(path.utf8()));
  dlclose(lib);
  std::filesystem::remove_all(dir);
}

TEST(SharedLibrary, TalksToTheSimulatorProgram) {
  const std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  ekvotest::SimProcess sim({"--port", "7", "--ports-dir", dir, "--model", "700.01"});
  // The streamed part, stop() included, runs only if the assertion fails.
  ASSERT_FALSE(sim.lines().empty()) << sim.stop() << sim.err();
  ASSERT_EQ(sim.lines()[0], "ready " + dir + "/com7\n");

  // Declared after sim, so it is destroyed first.
  LoadedLink link;
  ASSERT_TRUE(link.loaded()) << dlerror();
  auto openSes = link.get<uint8_t(int32_t, int32_t, BSTR, BSTR)>("OpenSes");
  auto closeSes = link.get<uint8_t(BSTR, BSTR)>("CloseSes");
  auto ecrType = link.get<uint8_t(BSTR*)>("EcrType");
  auto repState = link.get<uint8_t(uint8_t*, uint8_t*, uint8_t*)>("RepState");
  auto getEcrNumber = link.get<void(BSTR*)>("GetEcrNumber");
  auto ecrCommand = link.get<uint8_t(BSTR)>("EcrCommand");
  auto getLastErr = link.get<void(BSTR*)>("GetLastErr");
  ASSERT_TRUE(openSes && closeSes && ecrType && repState && getEcrNumber && ecrCommand && getLastErr);

  auto goodsCapacity = link.get<uint8_t(int32_t*)>("EkvoGoodsCapacity");
  ASSERT_TRUE(goodsCapacity);
  // A value no capacity can have: still finding it later proves that failed calls leave the output
  // alone.
  int32_t capacity = -1;
  EXPECT_EQ(goodsCapacity(&capacity), 0);  // no session

  Bstr model(u"700.01"), version(u"7101");
  ASSERT_EQ(openSes(7, 9600, model.get(), version.get()), 1);
  // Only a keyboard register tells its capacity.
  EXPECT_EQ(goodsCapacity(&capacity), 0);
  EXPECT_EQ(capacity, -1);
  Bstr modelVers, number, err;
  EXPECT_EQ(ecrType(modelVers.out()), 1);
  EXPECT_FALSE(modelVers.str().empty());
  // 9 is outside the accepted 0 and 1, so an output left unwritten is noticed.
  uint8_t r501 = 9, r502 = 9, r503 = 9;
  EXPECT_EQ(repState(&r501, &r502, &r503), 1);
  // The combined value is at most 1 only if each of the three is 0 or 1.
  EXPECT_LE(r501 | r502 | r503, 1);
  getEcrNumber(number.out());
  EXPECT_FALSE(number.str().empty());
  Bstr command(u"12");
  EXPECT_EQ(ecrCommand(command.get()), 1);
  getLastErr(err.out());
  EXPECT_EQ(err.str(), u"0");
  EXPECT_EQ(closeSes(model.get(), version.get()), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
