// Composing a typical one-page referral into PIT and HL7, signing switched
// off: the work one print job costs between spooling and delivery.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "compose/HealthMessage.h"
#include "compose/LetterService.h"
#include "platform/PrintSystem.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "signing/SigningSession.h"
#include "support/TextHelpers.h"

namespace {

// Reports success without filling a letter, so no letter work enters the timing.
class NoLetter : public qv::LetterService {
public:
    bool FillLetter(qv::TPitFile&, bool, std::string*, const std::string&) override { return true; }
};

// Swaps the format line of the fixture, so the same referral composes as either format.
std::string Referral(const char* format) {
    std::ifstream f(QV_BENCH_DATA "/jobs/referral.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return qv::ReplaceText(ss.str(), "Message Format  : PIT", std::string("Message Format  : ") + format);
}

void Compose(benchmark::State& state, const char* format) {
    qv::SettingsModel settings;
    settings.Update([](qv::Settings& s) { s.HeSATokens = false; s.ReportPrinter = "Quorvel"; });
    qv::ActivityLog log;
    qv::ScriptedPrompts prompts;
    qv::NoLibrarySigningSession signing(prompts, [] { return false; });
    NoLetter letters;
    qv::NoPrintSystem printers;
    qv::HealthMessageComposer composer(settings, log, prompts, signing, letters, printers, [] {});
    // Read once before the loop, so file input is never timed.
    const std::string job = Referral(format);
    for (auto _ : state) {
        qv::ComposeResult r = composer.HandleHealthMessage(job);
        if (r.status != qv::ComposeStatus::Composed) state.SkipWithError("no result");
        benchmark::DoNotOptimize(r);
        // Resets the scripted prompts, so each iteration starts from the same state.
        prompts.Clear();
    }
    // Counts one item per composed job, so the rate reads as jobs per second.
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(Compose, pit, "PIT");
BENCHMARK_CAPTURE(Compose, hl7, "HL7");

}  // namespace

BENCHMARK_MAIN();
