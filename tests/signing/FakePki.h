#pragma once
// A private copy of a stand-in signing library in a folder of its own, and
// the Fake* controls of that copy. A copy per test keeps the library's state
// apart between tests: the loader treats each file as a library of its own.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qv::test {

enum FakeEntry {
    kStatus,
    kSetStore,
    kTokenLogon,
    kSignBig,
    kCloseStore,
    kTokenPresent,
    kLogoff,
    kSignfile,
    kSetPinCallback
};

inline std::string MakeTempFolder(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("qvsign-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl + "/";
}

class FakePki {
   public:
    // variant: "complete" or "partial"; copied into folder as qvpPKI.so.
    FakePki(const std::string& variant, const std::string& folder) {
        std::filesystem::create_directories(folder);
        path_ = folder + "qvpPKI.so";
        std::filesystem::copy_file(std::string(QV_FAKE_PKI_DIR) + "/fake_" + variant + "/qvpPKI.so", path_,
                                   std::filesystem::copy_options::overwrite_existing);
        // Held open for the whole test, so its counters outlive the program's unload.
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(dlerror());
    }
    ~FakePki() {
        if (handle_) dlclose(handle_);
    }
    FakePki(const FakePki&) = delete;
    FakePki& operator=(const FakePki&) = delete;

    template <class Fn>
    Fn Get(const char* name) const {
        auto f = reinterpret_cast<Fn>(dlsym(handle_, name));
        if (!f) throw std::runtime_error(std::string("fake library lacks ") + name);
        return f;
    }
    int Calls(FakeEntry e) const { return Get<int (*)(int)>("FakeCalls")(e); }
    void SetLogonText(const char* text) const { Get<void (*)(const char*)>("FakeSetLogonText")(text); }
    void FailNextLogons(int n) const { Get<void (*)(int)>("FakeFailNextLogons")(n); }
    void RequirePin(const char* pin) const { Get<void (*)(const char*)>("FakeRequirePin")(pin); }
    void SetSignMode(int mode) const { Get<void (*)(int)>("FakeSetSignMode")(mode); }
    void SetSignOverhead(int bytes) const { Get<void (*)(int)>("FakeSetSignOverhead")(bytes); }
    int LastSignSize() const { return Get<int (*)()>("FakeLastSignSize")(); }
    std::string LastStorePath() const { return Get<const char* (*)()>("FakeLastStorePath")(); }
    std::string LastStorePassword() const { return Get<const char* (*)()>("FakeLastStorePassword")(); }
    std::string LastPin() const { return Get<const char* (*)()>("FakeLastPin")(); }
    bool PinCallbackSet() const { return Get<int (*)()>("FakePinCallbackSet")() != 0; }
    const std::string& path() const { return path_; }

   private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace qv::test
