/*
 * Keeps the settings protection key in the desktop Secret Service through libsecret, which is
 * loaded with dlopen on first use, so a missing library only makes the store unavailable. The key
 * is stored as a hex string in the default collection, under a schema with a single string
 * attribute, and lookups match on that attribute's fixed value. Every copy of the secret text,
 * whether handed out by libsecret or built here, is wiped after use. A lookup error that means no
 * bus or service answers marks the store unreachable, which turns available() false for that store
 * from then on.
 */
#include "platform/secret_service.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/crypto.h>

#include "core/random.hpp"

namespace mivora::platform {

namespace {

// The few libsecret and GLib declarations used here, as their public headers give them.
struct GError {
    // A GQuark, compared with the values of the two quark functions to tell D-Bus errors from I/O
    // errors.
    std::uint32_t domain;
    int code;
    char* message;
};

enum SecretSchemaAttributeType { SECRET_SCHEMA_ATTRIBUTE_STRING = 0 };
enum SecretSchemaFlags { SECRET_SCHEMA_NONE = 0 };

struct SecretSchemaAttribute {
    const char* name;
    SecretSchemaAttributeType type;
};

struct SecretSchema {
    const char* name;
    SecretSchemaFlags flags;
    // Entries after the used ones stay zeroed; libsecret stops at the first one without a name.
    SecretSchemaAttribute attributes[32];
    // The reserved members keep the struct's size and layout equal to libsecret's.
    int reserved;
    void* reserved1;
    void* reserved2;
    void* reserved3;
    void* reserved4;
    void* reserved5;
    void* reserved6;
    void* reserved7;
};

using LookupFn = char* (*)(const SecretSchema*, void* cancellable, GError** error, ...);
using StoreFn = int (*)(const SecretSchema*, const char* collection, const char* label, const char* password,
                        void* cancellable, GError** error, ...);
using FreeFn = void (*)(char*);
using ErrorFreeFn = void (*)(GError*);
using QuarkFn = std::uint32_t (*)();

// GDBusError codes that mean nobody answers for the Secret Service on this bus.
constexpr int kDBusServiceUnknown = 2;
constexpr int kDBusNameHasNoOwner = 3;
constexpr int kDBusBadAddress = 6;
constexpr int kDBusNoServer = 11;
// GIOErrorEnum codes that do not mean "no connection".
constexpr int kIoCancelled = 19;
constexpr int kIoTimedOut = 24;

struct Libsecret {
    LookupFn lookup = nullptr;
    StoreFn store = nullptr;
    FreeFn wipe = nullptr;
    ErrorFreeFn error_free = nullptr;
    QuarkFn dbus_error_quark = nullptr;
    QuarkFn io_error_quark = nullptr;
    // All six symbols are needed; one missing makes the whole library count as absent.
    bool loaded() const { return lookup && store && wipe && error_free && dbus_error_quark && io_error_quark; }
};

const Libsecret& libsecret() {
    static Libsecret lib;
    static std::once_flag once;
    // Runs once per process even with concurrent callers; when dlopen fails, every pointer stays
    // null and loading is never retried.
    std::call_once(once, [] {
        void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        // Looking up the GLib functions through this handle also searches the libraries that
        // libsecret depends on.
        lib.lookup = reinterpret_cast<LookupFn>(dlsym(handle, "secret_password_lookup_sync"));
        lib.store = reinterpret_cast<StoreFn>(dlsym(handle, "secret_password_store_sync"));
        lib.wipe = reinterpret_cast<FreeFn>(dlsym(handle, "secret_password_wipe"));
        lib.error_free = reinterpret_cast<ErrorFreeFn>(dlsym(handle, "g_error_free"));
        lib.dbus_error_quark = reinterpret_cast<QuarkFn>(dlsym(handle, "g_dbus_error_quark"));
        lib.io_error_quark = reinterpret_cast<QuarkFn>(dlsym(handle, "g_io_error_quark"));
        // The handle stays open for the life of the process.
    });
    return lib;
}

const SecretSchema& protection_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.mivora.desktop.SettingsProtection";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurposeValue = "settings-protection";

std::string take_error(const Libsecret& lib, GError* error) {
    // Takes ownership of the error: it is freed here, so callers must not use it afterwards.
    std::string text = (error && error->message) ? error->message : "unknown error";
    if (error) lib.error_free(error);
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when the error says that the bus or the Secret Service is not there at all, rather than
// that it refused (a locked keyring, a dismissed prompt).
bool means_unreachable(const Libsecret& lib, const GError* error) {
    if (!error) return false;
    // No connection to the bus; a timeout may be a keyring that is slow to start, so it is not.
    if (error->domain == lib.io_error_quark()) return error->code != kIoTimedOut && error->code != kIoCancelled;
    if (error->domain != lib.dbus_error_quark()) return false;
    return error->code == kDBusServiceUnknown || error->code == kDBusNameHasNoOwner || error->code == kDBusBadAddress ||
           error->code == kDBusNoServer;
}

class SecretServiceStore final : public SecretStore {
public:
    bool available() override { return !unreachable_ && session_bus_available() && libsecret().loaded(); }

    Result<std::optional<ProtectionKey>> lookup() override {
        const auto& lib = libsecret();
        if (!lib.loaded()) return fail("libsecret is not available");
        GError* error = nullptr;
        // The variadic tail is attribute name and value pairs, ended by a null pointer.
        char* secret = lib.lookup(&protection_schema(), nullptr, &error, kPurposeAttribute, kPurposeValue, nullptr);
        if (error) {
            // A secret returned alongside an error is still wiped.
            if (secret) lib.wipe(secret);
            if (means_unreachable(lib, error)) unreachable_ = true;
            return fail("Secret Service lookup failed: " + take_error(lib, error));
        }
        // No error and no secret means that no item exists yet, which is an empty answer, not a
        // failure.
        if (!secret) return std::optional<ProtectionKey>{};
        ProtectionKey key{};
        // The text must be exactly two hex digits per key byte, in either case; anything else is
        // rejected as malformed.
        bool valid = std::strlen(secret) == key.size() * 2;
        for (std::size_t i = 0; valid && i < key.size(); ++i) {
            int hi = hex_digit(secret[2 * i]);
            int lo = hex_digit(secret[2 * i + 1]);
            if (hi < 0 || lo < 0) valid = false;
            else key[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        lib.wipe(secret);
        if (!valid) {
            // The key may already hold some decoded bytes, so it is cleansed before the error goes
            // back.
            OPENSSL_cleanse(key.data(), key.size());
            return fail("the Secret Service item holding the settings protection key is malformed");
        }
        return std::optional<ProtectionKey>(key);
    }

    Unit store(const ProtectionKey& key) override {
        const auto& lib = libsecret();
        if (!lib.loaded()) return fail("libsecret is not available");
        std::string text = to_hex(key.data(), key.size());
        GError* error = nullptr;
        int ok = lib.store(&protection_schema(), "default", "Mivora settings protection key", text.c_str(), nullptr,
                           &error, kPurposeAttribute, kPurposeValue, nullptr);
        // The hex copy is cleansed whether or not the store worked.
        OPENSSL_cleanse(text.data(), text.size());
        // A reported error takes precedence over the return value.
        if (error) return fail("Secret Service store failed: " + take_error(lib, error));
        if (!ok) return fail("Secret Service store failed");
        return {};
    }

private:
    bool unreachable_ = false;
};

}  // namespace

bool session_bus_available() {
    // A non-empty bus address is accepted as it is, without checking that anything listens there;
    // otherwise the per-user runtime folder must be absolute and hold a "bus" socket.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return false;
    struct stat st {};
    std::string bus = std::string(runtime) + "/bus";
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Each store made here starts reachable and keeps its own unreachable flag.
std::unique_ptr<SecretStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace mivora::platform
