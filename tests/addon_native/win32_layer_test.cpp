// The Win32 calls the addon makes, as it relies on them: the UTF-8 to UTF-16
// conversion of a library path, loading by that path, exports, release, and
// pinning. Built on Linux against win32_layer.h and on Windows against the
// system itself, so the same table checks that the stand-in behaves as
// Windows does.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include "win32_layer.h"
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using WideString = std::basic_string<WCHAR>;

// --- MultiByteToWideChar ----------------------------------------------------

struct Conversion {
  const char* what;
  std::string utf8;
  std::u16string units;
};

const std::vector<Conversion>& conversions() {
  static const std::vector<Conversion> table = {
      {"empty", "", u""},
      {"ASCII path", "C:\\core\\core.dll", u"C:\\core\\core.dll"},
      {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"last one-byte", "\x7F", u"\u007F"},
      {"first two-byte", "\xC2\x80", u"\u0080"},
      {"last two-byte", "\xDF\xBF", u"\u07FF"},
      {"first three-byte", "\xE0\xA0\x80", u"\u0800"},
      {"last below surrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"first above surrogates", "\xEE\x80\x80", u"\uE000"},
      {"last three-byte", "\xEF\xBF\xBF", u"\uFFFF"},
      {"first four-byte, a pair", "\xF0\x90\x80\x80", u"\U00010000"},
      {"last four-byte, a pair", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"mixed", "gr\xC3\xBC\xC3\x9F\xE6\x97\xA5\xF0\x9F\x98\x80.dll",
       u"gr\u00FC\u00DF\u65E5\U0001F600.dll"},
      {"replacement character itself", "\xEF\xBF\xBD", u"\uFFFD"},
      // Malformed: each byte that starts no valid sequence becomes U+FFFD.
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"lead C1", "\xC1\xBF", u"\uFFFD\uFFFD"},
      {"bytes F5 to FF", "\xF5\xFE\xFF", u"\uFFFD\uFFFD\uFFFD"},
      {"two-byte cut at the end", "a\xC3", u"a\uFFFD"},
      {"two-byte cut before ASCII", "\xC3z", u"\uFFFDz"},
  };
  return table;
}

// Through both modes: the count first (dstLen 0), then the conversion into a
// buffer of exactly that size.
std::u16string converted(const std::string& utf8, int srcLen) {
  const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), srcLen, nullptr, 0);
  if (count == 0) return std::u16string();
  std::vector<WCHAR> out(count + 1, static_cast<WCHAR>(0x5555));
  const int written = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), srcLen, out.data(), count);
  EXPECT_EQ(written, count) << "conversion and count differ";
  EXPECT_EQ(out[count], static_cast<WCHAR>(0x5555)) << "wrote past the buffer";
  return std::u16string(out.begin(), out.begin() + written);
}

TEST(Win32Layer, ConvertsUtf8ByLength) {
  for (const Conversion& c : conversions()) {
    EXPECT_EQ(converted(c.utf8, static_cast<int>(c.utf8.size())), c.units) << c.what;
  }
}

TEST(Win32Layer, ConvertsUpToAndWithTheNul) {
  for (const Conversion& c : conversions()) {
    if (c.utf8.find('\0') != std::string::npos) continue;
    EXPECT_EQ(converted(c.utf8, -1), c.units + u'\0') << c.what;
  }
}

// The addon converts into a buffer of the counted size only; these show that
// the stand-in fails rather than write past a smaller one.
TEST(Win32Layer, FailsWhenTheUnitsDoNotFit) {
  const std::string pair = "ab\xF0\x9F\x98\x80";  // 4 units
  WCHAR out[4];
#ifndef _WIN32
  // Under wine the high half is written and 3 returned; the stand-in
  // refuses, as for any other unit that does not fit.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, pair.data(), static_cast<int>(pair.size()), out, 3), 0)
      << "a pair cut in half";
#endif
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, pair.data(), static_cast<int>(pair.size()), out, 4), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, out, 3), 0) << "no room for the NUL";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, out, 4), 4);
}

// --- Libraries --------------------------------------------------------------

// The folder of this program, where the build puts the fixture cores.
fs::path programFolder() {
#ifdef _WIN32
  std::vector<wchar_t> path(32768);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return fs::path(std::wstring(path.data(), length)).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

WideString wide(const fs::path& path) {
#ifdef _WIN32
  return path.wstring();
#else
  return path.u16string();
#endif
}

using CoreTextFunc = char* (*)(char*);

// The core's name, as the fixture core's export gives it; the text is ours to
// free (the fixture and this program share one C runtime).
std::string calledName(CoreTextFunc func) {
  char none[] = "";
  char* text = func(none);
  std::string name = text != nullptr ? text : "null";
  std::free(text);
  return name;
}

// Through the generic function pointer type, as the addon casts its entry
// points (FARPROC's own signature differs between the two).
CoreTextFunc textExport(HMODULE module, const char* name) {
  return reinterpret_cast<CoreTextFunc>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::string coreName(HMODULE module) {
  CoreTextFunc func = textExport(module, "core_name");
  return func != nullptr ? calledName(func) : "no core_name export";
}

// Whether a library is loaded, leaving its count of loads as it was.
bool isLoaded(const fs::path& path) {
  HMODULE module = nullptr;
  const WideString name = wide(path);
  if (GetModuleHandleExW(0, name.c_str(), &module) == 0 || module == nullptr) return false;
  FreeLibrary(module);
  return true;
}

TEST(Win32Layer, NoPathLoadsNothing) {
  EXPECT_EQ(LoadLibraryW(WideString().c_str()), nullptr) << "an empty path";
  const WideString missing = wide(programFolder() / "no-such-core.dll");
  EXPECT_EQ(LoadLibraryW(missing.c_str()), nullptr);
}

// A copy of the C core in a folder with a name outside ASCII: the UTF-8
// path is converted to UTF-16 by the addon and back by the stand-in.
TEST(Win32Layer, LoadsByANonAsciiPathFindsExportsAndReleases) {
  const fs::path folder = fs::temp_directory_path() /
                          fs::u8path("vesk-gr\xC3\xBC\xC3\x9F-\xE6\x97\xA5-\xF0\x9F\x98\x80");
  const fs::path copy = folder / fs::u8path("c\xC3\xB6re" VESK_CORE_SUFFIX);
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(programFolder() / VESK_CORE_C_FILE, copy);
  {
    const WideString path = wide(copy);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << copy.u8string();
    EXPECT_EQ(coreName(module), "core_c");
    EXPECT_EQ(GetProcAddress(module, "no_such_export"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "Core_name"), nullptr) << "export names are exact";
    EXPECT_TRUE(isLoaded(copy));
    EXPECT_NE(FreeLibrary(module), 0);
    EXPECT_FALSE(isLoaded(copy)) << "released, not pinned: unloaded";
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(Win32Layer, FindsOnlyALibraryThatIsLoaded) {
  const fs::path alt = programFolder() / VESK_CORE_C_ALT_FILE;
  ASSERT_TRUE(fs::exists(alt));
  const WideString path = wide(alt);
  HMODULE module = reinterpret_cast<HMODULE>(1);
  EXPECT_EQ(GetModuleHandleExW(0, path.c_str(), &module), 0);
  EXPECT_EQ(module, nullptr) << "a failed look-up gives no module";
  EXPECT_FALSE(isLoaded(alt)) << "the look-up loaded it";
  HMODULE loaded = LoadLibraryW(path.c_str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(GetModuleHandleExW(0, path.c_str(), &module), 0);
  EXPECT_EQ(module, loaded);
  FreeLibrary(loaded);
  FreeLibrary(module);  // the look-up counted as a load
}

// The addon pins the core library by an address inside it, so that releasing
// it never unmaps code that a core thread may still run.
TEST(Win32Layer, APinnedLibraryStaysAfterItsRelease) {
  const fs::path core = programFolder() / VESK_CORE_C_FILE;
  const WideString path = wide(core);
  HMODULE loaded = LoadLibraryW(path.c_str());
  ASSERT_NE(loaded, nullptr);
  CoreTextFunc func = textExport(loaded, "core_name");
  ASSERT_NE(func, nullptr);
  HMODULE pinned = nullptr;
  ASSERT_NE(
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(func), &pinned),
      0);
  EXPECT_EQ(pinned, loaded);
  // Released as often as it was loaded and looked up.
  EXPECT_NE(FreeLibrary(loaded), 0);
  FreeLibrary(pinned);
  EXPECT_TRUE(isLoaded(core)) << "a pinned library was unloaded";
  EXPECT_EQ(calledName(func), "core_c") << "its code is still there";
}

TEST(Win32Layer, AnAddressOutsideAnyLibraryIsNoModule) {
  HMODULE module = reinterpret_cast<HMODULE>(1);
  std::vector<char> heap(64);
  EXPECT_EQ(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<LPCWSTR>(heap.data()), &module),
            0);
  EXPECT_EQ(module, nullptr);
}

}  // namespace
