// zapsub.exe carries its application manifest, as the loader reads it: the
// resource of type RT_MANIFEST numbered 1. zapsub.exe is built beside this
// test program.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The manifest embedded in the zapsub.exe beside this program, or "" when
// there is none.
std::string embedded_manifest() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return "";
  std::wstring tool(path, length);
  tool = tool.substr(0, tool.find_last_of(L"\\/") + 1) + L"zapsub.exe";
  HMODULE module = LoadLibraryExW(tool.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return "";
  std::string text;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes != nullptr) text.assign(static_cast<const char*>(bytes), SizeofResource(module, found));
  FreeLibrary(module);
  return text;
}

}  // namespace

TEST(Manifest, MakesTheToolLongPathAwareAndKeepsTheAnsiCodePage) {
  std::string manifest = embedded_manifest();
  ASSERT_NE(manifest, "");
  EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos);
  EXPECT_NE(manifest.find("xmlns:ws2=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\""),
            std::string::npos);
  // Windows 10 and 11.
  EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
            std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  // The names the editor passes stay in its ANSI code page.
  EXPECT_EQ(manifest.find("<activeCodePage"), std::string::npos);
  EXPECT_NE(manifest.find("version=\"" ZAPSUB_VERSION), std::string::npos);
}
