// Which stored build made a report, and grouping reports by failure, on
// hand-built builds (code from a table) and hand-built placed lines.

#include <gtest/gtest.h>

#include <tuple>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "buckets.h"
#include "identify.h"
#include "table_code.h"

namespace symbolize {
namespace {

constexpr uint64_t kBase = 0x7FF812340000;
constexpr uint64_t kSize = 0x8000;

// A build of the test's module: its code, and the bytes its file holds,
// which are the same in every build unless `bytes_differ_at` says.
struct TestBuild {
    std::unique_ptr<TableCode> code;
    std::vector<uint32_t> bytes_differ_at;
};

TestBuild build(std::vector<uint32_t> starts, std::vector<uint32_t> call_ends, std::vector<uint32_t> differ = {}) {
    return {std::make_unique<TableCode>(0x1000, 0x3000, std::move(starts), std::move(call_ends)), std::move(differ)};
}

std::vector<Probe> probes(uint64_t fault, const std::vector<uint64_t>& returns) {
    std::vector<Probe> out = {{fault, Role::kFault}};
    for (uint64_t r : returns) out.push_back({r, Role::kReturn});
    return out;
}

Identification identify(std::vector<TestBuild>& builds, const std::vector<Probe>& p, bool same_code = false,
                        double chance = -1) {
    std::vector<BuildCode> codes;
    std::vector<BaseRecovery> recoveries;
    for (size_t i = 0; i < builds.size(); ++i) {
        const std::vector<uint32_t> differ = builds[i].bytes_differ_at;
        codes.push_back({builds[i].code.get(), kSize, [differ, i](uint32_t rva) {
                             // Each RVA's bytes name it; a build differs from the others
                             // within kSharedWindow of the places it lists.
                             std::vector<uint8_t> out = {static_cast<uint8_t>(rva), static_cast<uint8_t>(rva >> 8)};
                             for (uint32_t d : differ)
                                 if (d + kSharedWindow >= rva && d <= rva + kSharedWindow)
                                     out.push_back(static_cast<uint8_t>(i + 1));
                             return out;
                         }});
        recoveries.push_back(recover_base(*builds[i].code, kSize, p));
    }
    std::function<double()> chance_of;
    if (chance >= 0) chance_of = [chance] { return chance; };
    return identify_build(
        codes, recoveries, p, [same_code](size_t, size_t) { return same_code; }, chance_of);
}

// Calls end at 0x1205, 0x2005 and 0x2105 in the first build; the second
// lacks the last, the third has a call ending at 0x2405 instead.
std::vector<TestBuild> three_builds() {
    std::vector<TestBuild> b;
    b.push_back(build({0x1100}, {0x1205, 0x2005, 0x2105}));
    b.push_back(build({0x1100}, {0x1205, 0x2005}, {0x2104}));
    b.push_back(build({0x1100}, {0x1205, 0x2005, 0x2405}, {0x2104, 0x2404}));
    return b;
}

TEST(IdentifyBuild, TheBuildThatExplainsMoreIsChosen) {
    std::vector<TestBuild> b = three_builds();
    const Identification id = identify(b, probes(kBase + 0x1100, {kBase + 0x1205, kBase + 0x2005, kBase + 0x2105}));
    ASSERT_EQ(id.state, BuildState::kIdentified);
    EXPECT_EQ(id.chosen, 0u);
    EXPECT_EQ(id.scores[0].base, kBase);
    EXPECT_EQ(id.scores[0].explained, 3);
    EXPECT_EQ(id.ranked, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(id.scores[1].explained, 2);
    EXPECT_FALSE(id.thin);
    // The third build's own call end decides for it just as well.
    const Identification third = identify(b, probes(kBase + 0x1100, {kBase + 0x1205, kBase + 0x2005, kBase + 0x2405}));
    ASSERT_EQ(third.state, BuildState::kIdentified);
    EXPECT_EQ(third.chosen, 2u);
}

TEST(IdentifyBuild, BuildsThatFitEquallyAreTiedWithWhatTheyShare) {
    std::vector<TestBuild> b = three_builds();
    // Only the addresses where all three agree: the bytes around them are alike.
    const Identification id = identify(b, probes(kBase + 0x1100, {kBase + 0x1205, kBase + 0x2005}));
    ASSERT_EQ(id.state, BuildState::kAmbiguous);
    EXPECT_EQ(id.tied, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(id.shared.addresses, 3);
    EXPECT_EQ(id.shared.same, 3);
    EXPECT_FALSE(id.shared.same_code);
    // A return address near where their bytes differ, which still follows a
    // call in each (0x2100 is none of theirs, so it says nothing): they
    // fit alike, but not by the same bytes there.
    b.push_back(build({0x1100}, {0x1205, 0x2005, 0x2100}, {0x2100}));
    b.erase(b.begin(), b.begin() + 2);
    const Identification near = identify(b, probes(kBase + 0x1100, {kBase + 0x1205, kBase + 0x20F8}));
    ASSERT_EQ(near.state, BuildState::kAmbiguous);
    EXPECT_EQ(near.shared.addresses, 3);
    EXPECT_EQ(near.shared.same, 2);
}

TEST(IdentifyBuild, TheSameCodeIsSaid) {
    std::vector<TestBuild> b;
    b.push_back(build({0x1100}, {0x1205, 0x2005}));
    b.push_back(build({0x1100}, {0x1205, 0x2005}));
    const Identification id = identify(b, probes(kBase + 0x1100, {kBase + 0x1205, kBase + 0x2005}), true);
    ASSERT_EQ(id.state, BuildState::kAmbiguous);
    EXPECT_TRUE(id.shared.same_code);
}

TEST(IdentifyBuild, ABuildTheEvidenceContradictsIsNeverChosen) {
    // The second build puts every return address after a call as the first
    // does, but its instructions do not start at the fault address.
    std::vector<TestBuild> b;
    b.push_back(build({0x1100}, {0x1205, 0x2005}));
    b.push_back(build({0x1101}, {0x1205, 0x2005}, {0x1100}));
    const std::vector<Probe> p = probes(kBase + 0x1100, {kBase + 0x1205, kBase + 0x2005});
    const Identification id = identify(b, p);
    ASSERT_EQ(id.state, BuildState::kIdentified);
    EXPECT_EQ(id.chosen, 0u);
    EXPECT_FALSE(id.scores[1].fits);
    // Alone, it is not chosen either.
    b.erase(b.begin());
    EXPECT_EQ(identify(b, p).state, BuildState::kNone);
    // Nor is a build where more addresses land after no call than after one.
    std::vector<TestBuild> outvoted;
    outvoted.push_back(build({}, {0x1205}));
    EXPECT_EQ(identify(outvoted, probes(0x10, {kBase + 0x1205, kBase + 0x1300, kBase + 0x1400})).state,
              BuildState::kNone);
}

TEST(IdentifyBuild, ThinEvidenceDecidesOnlyWhenNoOtherBuildFits) {
    std::vector<TestBuild> b;
    b.push_back(build({0x1100}, {0x1205, 0x2005}));
    b.push_back(build({0x1100}, {0x2005}));
    // One return address after a call, in the first build alone: chosen, thin.
    Identification id = identify(b, probes(0x10, {kBase + 0x1205}));
    ASSERT_EQ(id.state, BuildState::kIdentified);
    EXPECT_EQ(id.chosen, 0u);
    EXPECT_TRUE(id.thin);
    // A lead built on one call end and a function start, over another build
    // that fits by one call end (and the fault): refused, both listed.
    b[0].code->function_starts = {0x2800};
    id = identify(b, probes(kBase + 0x1100, {kBase + 0x2005, kBase + 0x2800}));
    ASSERT_EQ(id.state, BuildState::kAmbiguous);
    EXPECT_EQ(id.tied, (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(id.thin);
    EXPECT_GT(id.scores[0].explained, id.scores[1].explained);
}

TEST(IdentifyBuild, ALeadWithAnAddressThatDecodesOtherwiseChoosesNone) {
    // The build that leads puts one or two return addresses after its calls
    // (and the fault on an instruction start), and another return address
    // lies in its code after no call: how a build the store lacks shows
    // through one it holds. The build that ran, once stored, has no such
    // address and is chosen.
    std::vector<TestBuild> b;
    b.push_back(build({0x1100}, {0x1205, 0x1305}));
    b.push_back(build({0x1100}, {0x2005}));
    struct Row {
        const char* what;
        std::vector<uint64_t> returns;
        int explained;
    };
    const Row rows[] = {
        {"thin", {kBase + 0x1205, kBase + 0x1400}, 1},
        {"two call ends", {kBase + 0x1205, kBase + 0x1305, kBase + 0x1400}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Identification id = identify(b, probes(kBase + 0x1100, row.returns));
        EXPECT_EQ(id.state, BuildState::kNone);
        EXPECT_TRUE(id.contradicted);
        ASSERT_EQ(id.ranked, (std::vector<size_t>{0}));
        EXPECT_EQ(id.scores[0].explained, row.explained);
        EXPECT_EQ(id.scores[0].disagree, 1);
    }
    // The build that ran has a call ending at 0x1400 too.
    b.push_back(build({0x1100}, {0x1205, 0x1305, 0x1400}));
    const Identification ran = identify(b, probes(kBase + 0x1100, rows[1].returns));
    ASSERT_EQ(ran.state, BuildState::kIdentified);
    EXPECT_EQ(ran.chosen, 2u);
    EXPECT_FALSE(ran.contradicted);
    // Without the address that decodes otherwise, the first fits as well as the third.
    const Identification alone = identify(b, probes(kBase + 0x1100, {kBase + 0x1205, kBase + 0x1305}));
    EXPECT_EQ(alone.state, BuildState::kAmbiguous);  // the first and the third alike
    EXPECT_EQ(alone.tied, (std::vector<size_t>{0, 2}));
}

TEST(IdentifyBuild, OneReturnAddressWithoutTheFaultIsNoProofWhereJunkFitsAsOften) {
    // A frame walk that read one junk word: it follows a call of some stored
    // build at some base, and the fault lies elsewhere (in the build that
    // ran, which the report holds no return address of). Only where such a
    // word seldom fits any build of the name is the one that fits taken.
    const uint64_t elsewhere = kBase + 0x40000 + 0x1100;
    struct Row {
        const char* what;
        uint64_t fault;
        std::vector<uint64_t> returns;
        double chance;
        BuildState state;
        bool by_chance;
        std::vector<size_t> listed;  // chosen, or tied, or those a junk word may have fitted
    };
    const Row rows[] = {
        {"thin, fault elsewhere, junk fits often", elsewhere, {kBase + 0x1205}, 0.5, BuildState::kNone, true, {0}},
        {"thin, fault elsewhere, junk seldom fits",
         elsewhere,
         {kBase + 0x1205},
         0.001,
         BuildState::kIdentified,
         false,
         {0}},
        {"thin, holding the fault", kBase + 0x1100, {kBase + 0x1205}, 0.5, BuildState::kIdentified, false, {0}},
        {"thin tie, fault elsewhere", elsewhere, {kBase + 0x2005}, 0.5, BuildState::kNone, true, {0, 1}},
        {"thin tie, holding the fault", kBase + 0x1100, {kBase + 0x2005}, 0.5, BuildState::kAmbiguous, false, {0, 1}},
        {"two call ends, fault elsewhere",
         elsewhere,
         {kBase + 0x1205, kBase + 0x2005},
         0.5,
         BuildState::kIdentified,
         false,
         {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<TestBuild> b;
        b.push_back(build({0x1100}, {0x1205, 0x2005}));
        b.push_back(build({0x1100}, {0x2005}));
        const Identification id = identify(b, probes(row.fault, row.returns), false, row.chance);
        EXPECT_EQ(id.state, row.state);
        EXPECT_EQ(id.by_chance, row.by_chance);
        std::vector<size_t> listed = id.tied;
        if (row.state == BuildState::kIdentified) listed = {id.chosen};
        if (row.by_chance)
            listed.assign(id.ranked.begin(), id.ranked.begin() + static_cast<std::ptrdiff_t>(id.chance_fits));
        EXPECT_EQ(listed, row.listed);
        if (row.by_chance) {
            EXPECT_EQ(id.chance, row.chance);
        }
    }
}

TEST(IdentifyBuild, ChanceCountsEachBuildsCallEndsByTheirLowBits) {
    // 0x11205 has the low bits of 0x1205: one place per 64 KiB of base.
    TableCode first(0x1000, 0x20000, {}, {0x1205, 0x11205, 0x2005});
    TableCode second(0x1000, 0x3000, {}, {0x2005});
    EXPECT_DOUBLE_EQ(chance_fit({&first}), 2.0 / 65536);
    EXPECT_DOUBLE_EQ(chance_fit({&first, &second}), 3.0 / 65536);
}

TEST(IdentifyBuild, NoBuildFits) {
    std::vector<TestBuild> b = three_builds();
    const Identification id = identify(b, probes(kBase + 0x1100, {kBase + 0x1300}));
    EXPECT_EQ(id.state, BuildState::kNone);
    EXPECT_TRUE(id.ranked.empty());
}

// --- signatures and buckets ------------------------------------------------------------

Module named(const std::string& name) {
    Module m;
    m.name = name;
    m.symbols_base = 0x140000000;
    return m;
}

Line placed(size_t module, Role role, uint32_t rva, const std::string& function = "", uint64_t start = 0) {
    Line l;
    l.state = LineState::kPlaced;
    l.role = role;
    Option o;
    o.module = module;
    o.rva = rva;
    if (!function.empty()) o.frames = {{"inlined", "a.c", 1, 0, 0}, {function, "a.c", 2, 0, start}};
    l.options = {o};
    return l;
}

Line state(LineState s, Role role = Role::kReturn) {
    Line l;
    l.state = s;
    l.role = role;
    l.reason = "why";
    return l;
}

Report report_of(size_t lines) {
    Report r;
    r.error_number = 216;
    r.error_address = 0x7FF812341100;
    for (size_t i = 0; i < lines; ++i) r.frames.push_back({"$00007FF812341100", 0});
    return r;
}

TEST(Signature, Table) {
    std::vector<Module> modules = {named("wn_ek719.dll"), named("Launcher.exe")};
    modules[0].digest = "d1";
    modules[1].digest = "e1";
    // A stored name no build was chosen for, and a place of its fault in one
    // of its builds.
    const SignatureContext settled;
    SignatureContext unsettled;
    unsettled.unsettled = {{"wn_ek719.dll", Unchosen::kNoReturnAddress, 3, 0}};
    Module stored = named("wn_ek719.dll");
    SignatureContext may_lie = unsettled;
    may_lie.unsettled[0].fault_builds = 1;
    may_lie.stored_places = {{&stored, Option{0, 0x7FF812340000, 0x1100, Verdict::kAgrees, {}, {}}}};
    struct Row {
        const char* name;
        std::vector<Line> lines;
        const SignatureContext& context;
        Blocker blocker;
        std::string key;  // placed only
    };
    const std::vector<Row> rows = {
        {"fault and the first placed return, junk passed over",
         {placed(0, Role::kFault, 0x1100, "raise", 0x1400010F0), state(LineState::kNotReturn),
          placed(1, Role::kReturn, 0x1B70, "run", 0x140001A0B), placed(1, Role::kReturn, 0x1FA4, "entry", 0x140001F00)},
         settled,
         Blocker::kNone,
         "placed|216|wn_ek719.dll!raise!a.c!d1,+0x10|launcher.exe!run!a.c!e1,+0x165"},
        {"a fault in no module, every name settled: the first placed line stands for it",
         {state(LineState::kNoModule, Role::kFault), state(LineState::kNoModule),
          placed(1, Role::kReturn, 0x1B70, "run", 0x140001A0B)},
         settled,
         Blocker::kNone,
         "placed|216|-|launcher.exe!run!a.c!e1,+0x165"},
        {"no names: the module offset",
         {placed(0, Role::kFault, 0x1100), placed(1, Role::kReturn, 0x1B70)},
         settled,
         Blocker::kNone,
         "placed|216|wn_ek719.dll!!!d1,+0x1100|launcher.exe!!!e1,+0x1B70"},
        {"a fault in no module while a stored name has no build chosen",
         {state(LineState::kNoModule, Role::kFault), placed(1, Role::kReturn, 0x1B70, "run", 0x140001A0B)},
         unsettled,
         Blocker::kFaultUnidentified,
         ""},
        {"a fault that would lie in a stored build",
         {state(LineState::kNoModule, Role::kFault), placed(1, Role::kReturn, 0x1B70)},
         may_lie,
         Blocker::kFaultUnproven,
         ""},
        {"an unproven fault in a given module",
         {state(LineState::kUnproven, Role::kFault), placed(1, Role::kReturn, 0x1B70)},
         settled,
         Blocker::kFaultUnproven,
         ""},
        {"the fault unproven before an ambiguous line: the fault is the first cause",
         {state(LineState::kNoModule, Role::kFault), state(LineState::kAmbiguous), placed(1, Role::kReturn, 0x1B70)},
         unsettled,
         Blocker::kFaultUnidentified,
         ""},
        {"the fault between instructions",
         {state(LineState::kNotInstruction, Role::kFault), placed(1, Role::kReturn, 0x1B70)},
         settled,
         Blocker::kFaultNotCode,
         ""},
        {"an ambiguous line before the first placed one",
         {placed(0, Role::kFault, 0x1100), state(LineState::kAmbiguous), placed(1, Role::kReturn, 0x1B70)},
         settled,
         Blocker::kLineUncertain,
         ""},
        {"a fault in builds that tie",
         {state(LineState::kAmbiguous, Role::kFault), placed(1, Role::kReturn, 0x1B70)},
         settled,
         Blocker::kFaultAmbiguous,
         ""},
        {"nothing placed",
         {placed(0, Role::kReturn, 0x1100), state(LineState::kNotReturn)},
         settled,
         Blocker::kNone,
         "placed|216|-|wn_ek719.dll!!!d1,+0x1100"},
        {"nothing placed at all",
         {state(LineState::kNoModule, Role::kFault), state(LineState::kNotReturn)},
         settled,
         Blocker::kNothingPlaced,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Signature s = signature_of(report_of(row.lines.size()), row.lines, modules, row.context);
        EXPECT_EQ(s.placed, row.blocker == Blocker::kNone);
        EXPECT_EQ(s.blocker, row.blocker);
        if (s.placed) {
            EXPECT_EQ(s.key(), row.key);
        } else {
            EXPECT_FALSE(s.fault || s.first_return);
            EXPECT_EQ(s.key().rfind("unplaced|216|$00007FF812341100|", 0), 0u) << s.key();
        }
    }
}

TEST(Signature, NeverOneBucketForWhatDiffers) {
    std::vector<Module> modules = {named("wn_ek719.dll")};
    modules[0].digest = "d1";
    auto key = [&](const std::vector<Module>& m, const std::string& file, Blocker* blocker = nullptr) {
        Line fault = placed(0, Role::kFault, 0x1100, "parse", 0x1400010F0);
        fault.options[0].frames.back().file = file;
        const Signature s = signature_of(report_of(1), {fault}, m, {});
        if (blocker) *blocker = s.blocker;
        return s.key();
    };
    // Two static functions of one name, in two files.
    EXPECT_NE(key(modules, "a.c"), key(modules, "b.c"));
    // The same place in two builds.
    std::vector<Module> other = modules;
    other[0].digest = "d2";
    EXPECT_NE(key(modules, "a.c"), key(other, "a.c"));
    // Unplaced: the same fault address under two identified builds.
    const std::vector<Line> lines = {state(LineState::kNoModule, Role::kFault), placed(0, Role::kReturn, 0x1B70)};
    SignatureContext unsettled;
    unsettled.unsettled = {{"x.dll", Unchosen::kNoBuildFits, 1, 0}};
    EXPECT_NE(signature_of(report_of(2), lines, modules, unsettled).key(),
              signature_of(report_of(2), lines, other, unsettled).key());
}

TEST(Signature, AnUnprovenFaultCarriesANameOnlyWhenEveryPlaceAgrees) {
    Module a = named("wn_ek719.dll"), b = named("wn_ek719.dll");
    auto option = [](const std::string& function, uint32_t line) {
        Option o{0, 0x7FF812340000, 0x1100, Verdict::kAgrees, {{function, "v.c", line, 0, 0x1400010F0}}, {}};
        return o;
    };
    const std::vector<Line> lines = {state(LineState::kNoModule, Role::kFault)};
    SignatureContext c;
    c.unsettled = {{"wn_ek719.dll", Unchosen::kNoReturnAddress, 2, 2}};
    c.stored_places = {{&a, option("read_size", 10)}, {&b, option("read_size", 10)}};
    Signature s = signature_of(report_of(1), lines, {}, c);
    ASSERT_TRUE(s.unproven);
    EXPECT_EQ((std::make_tuple(s.unproven->function, s.unproven->line, s.unproven_places)),
              std::make_tuple(std::string("read_size"), 10u, size_t{2}));
    EXPECT_FALSE(s.placed);
    c.stored_places[1].second = option("read_size", 11);
    EXPECT_FALSE(signature_of(report_of(1), lines, {}, c).unproven);
    c.stored_places[1].second = option("parse_header", 10);
    EXPECT_FALSE(signature_of(report_of(1), lines, {}, c).unproven);
}

TEST(Signature, AFunctionWithoutItsStartGivesNoOffsetInIt) {
    // A start below the image base is no start of this file's: the offset
    // cannot be told, and a hand-built module has no function table either.
    const Line l = placed(0, Role::kReturn, 0x1B70, "run", 0x1000);
    const SignaturePoint p = point_of(named("a.dll"), Role::kReturn, l.options[0]);
    EXPECT_EQ(p.function, "");
    EXPECT_EQ(p.offset, 0x1B70u);
}

Signature placed_signature(const std::string& function) {
    Signature s;
    s.placed = true;
    s.error = 216;
    s.fault = SignaturePoint{"a.dll", function, "", 0, 0x10, {}};
    return s;
}

TEST(Signature, NamesCannotForgeAnotherKey) {
    // The same characters split otherwise between the two points: written
    // out plainly, both would read m!f+0x1|m!g+0x2|n!h+0x3.
    Signature a = placed_signature("f+0x1|m!g");
    a.fault->module = "m";
    a.fault->offset = 0x2;
    a.first_return = SignaturePoint{"n", "h", "", 0, 0x3, {}};
    Signature b = placed_signature("f");
    b.fault->module = "m";
    b.fault->offset = 0x1;
    b.first_return = SignaturePoint{"m", "g+0x2|n!h", "", 0, 0x3, {}};
    EXPECT_NE(a.key(), b.key());
}

TEST(BucketTable, CountsSortedTiesInReadingOrder) {
    BucketTable t;
    Signature unplaced;
    unplaced.error = 216;
    unplaced.address = "$0000000000001000";
    t.add(placed_signature("f"), {"r1"}, "a.log", 1);
    t.add(unplaced, {}, "b.log", 3);
    t.add(placed_signature("g"), {"r2"}, "c.log", 1);
    t.add(placed_signature("g"), {"r1"}, "d.log", 1);
    t.add(placed_signature("h"), {"r3"}, "e.log", 1);
    // Another module name's case is the same module.
    Signature upper = placed_signature("g");
    upper.fault->module = "A.DLL";
    t.add(upper, {"r2"}, "f.log", 1);
    const std::vector<Bucket> b = t.sorted();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0].signature.fault->function, "g");
    EXPECT_EQ(b[0].count, 3u);
    EXPECT_EQ(b[0].example, "c.log");
    EXPECT_EQ(b[0].releases, (std::set<std::string>{"r1", "r2"}));
    EXPECT_EQ(b[1].signature.fault->function, "f");
    EXPECT_FALSE(b[2].signature.placed);
    EXPECT_EQ(b[2].example_line, 3u);
    EXPECT_EQ(b[3].signature.fault->function, "h");
}

}  // namespace
}  // namespace symbolize
