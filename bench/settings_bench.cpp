// Loading the persistent settings (every network operation does it): all 54 keys stored, with the
// two voice credentials empty or protected.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "features/settings/settings_store.hpp"
#include "platform/data_protection.hpp"

namespace {

using namespace mivora;

void load_settings(benchmark::State& state, bool with_credentials) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivora-settings-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path dir = pattern;
    platform::DataProtection::set_shared(std::make_shared<platform::DataProtection>(
        std::make_unique<platform::KeyFileKeySource>(dir / "settings-protection.key")));
    {
        auto db = open_database(dir);
        if (!db) {
            state.SkipWithError(db.error().c_str());
            return;
        }
        auto record = default_persistent_settings();
        record.auxiliary_dock_width = 320.0;
        record.auxiliary_dock_widths = std::map<std::string, double>{{"file", 300.0}, {"terminal", 420.0}};
        record.keyboard_shortcuts = {{"newTerminal", "Ctrl+T"}, {"openSettings", "Ctrl+,"}};
        if (with_credentials) {
            record.asr_api_key = "sk-0123456789abcdef0123456789abcdef";
            record.voice_polish_api_key = "sk-fedcba9876543210fedcba9876543210";
        }
        if (auto saved = save_settings_to_database(**db, record, true, true, true); !saved) {
            state.SkipWithError(saved.error().c_str());
            return;
        }
        for (auto _ : state) {
            auto loaded = load_persistent_settings(**db);
            if (!loaded) {
                state.SkipWithError(loaded.error().c_str());
                break;
            }
            benchmark::DoNotOptimize(loaded->asr_api_key);
        }
    }
    platform::DataProtection::set_shared(nullptr);
    std::filesystem::remove_all(dir);
}

void BM_LoadPersistentSettings(benchmark::State& state) { load_settings(state, false); }
void BM_LoadPersistentSettingsProtectedKeys(benchmark::State& state) { load_settings(state, true); }

BENCHMARK(BM_LoadPersistentSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadPersistentSettingsProtectedKeys)->Unit(benchmark::kMicrosecond);

}  // namespace
