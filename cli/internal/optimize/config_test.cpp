/*
 * Compares the two ways to get an optimizer settings record: the built-in set from
 * DefaultOptimizeConfig, which looks at the environment, and the set OptimizeConfigOf derives from
 * a configuration file record. A macro list of field names drives Differences, which turns two
 * records into the set of names that differ, so a test can demand an exact set instead of checking
 * fields one at a time. The fixture pins the environment variables first, because the expected
 * values depend on them. The closing tests cover the exact texts the switches accept and what a
 * copied record shares with its source.
 */
#include "optimize/config.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "testutil/temp_dir.h"

namespace vornami::optimize {
namespace {

using testutil::ScopedEnv;

// Every plain field of the record, to compare two records field by field.
#define VN_OPTIMIZE_FIELDS(X)                                                                  \
  X(Enabled) X(ToolsEnabled) X(ToolsStripDescriptions) X(ToolsSimplifySchemas) X(ToolsMaxTools) \
  X(OmitToolsField) X(ContextEnabled) X(ContextMaxTokens) X(ContextTruncateToolResults)         \
  X(ContextPruneStale) X(ContextCompactJSON) X(ModelEnabled) X(ContextShadowEnabled)            \
  X(ContextShadowMaxMB) X(ContextCompactErrors) X(ContextObsoleteErrors)                        \
  X(ContextObsoleteErrorsRelaxed) X(ContextCollapseDuplicateToolExchanges)                      \
  X(ContextEnhancedSupersede) X(ContextTrimAssistant) X(ContextTrimAssistantKeep)               \
  X(ContextShadowRecovery) X(ContextConsolidateReads) X(ContextCullPlanningReads)               \
  X(ContextStructureMapThreshold) X(ContextReadDistillEnabled) X(ContextReadDistillThreshold)   \
  X(AggressiveMode) X(AggressiveThreshold) X(Language) X(FormatEnabled)                         \
  X(FormatMarkdownTables) X(FormatNormalizeWS) X(FormatCollapseRepetition)                      \
  X(FormatStripComments) X(FormatNormalizeCodeWS) X(FormatHTMLToMarkdown) X(FormatCompressLogs) \
  X(FormatMinifyCSS) X(FormatCompressListings) X(FormatJSONStructural) X(FormatTOON)            \
  X(FormatDedupImports) X(FormatPDFToText) X(FormatDOCXToText) X(FormatXLSXToText)              \
  X(FormatPPTXToText) X(BaselineMetrics) X(DedupeToolResults) X(PressureTiers)                  \
  X(BytesPerToken) X(TemplateOverhead) X(ToolsConsolidateMCP) X(SystemPromptSectioning)         \
  X(ContextWindowTokens) X(OutputBudgetTokens) X(DisableEarlyPressureEstimator)                 \
  X(DisableToolOptimizer) X(DisableSystemReminders) X(DisableSystemSectioner)                   \
  X(DisableModelCurator) X(DisableFormatOptimizer) X(DisableDedupeToolResults)                  \
  X(DisableContextCurator) X(DisableContextObsoleteErrors)                                      \
  X(DisableContextCollapseDuplicateExchanges) X(DisableFinalBudgetGuard)                        \
  X(DisableEffectivePressureRecompute) X(PlanningEnabled) X(DisablePlanning)                    \
  X(LegacyMCPConsolidation) X(RequestToolSteering) X(CompositorEnabled) X(TaskBoard)

// Returns the names of the listed fields whose values differ, and an empty set for equal records.
// Only fields in VN_OPTIMIZE_FIELDS are compared, so a new plain field must be added there or a
// difference in it goes unnoticed. ReadDistiller and ContentLayers are not in the list.
std::set<std::string> Differences(const OptimizeConfig& a, const OptimizeConfig& b) {
  std::set<std::string> out;
// Each list entry becomes one complete if statement, which is why the list has no separators
// between its X(...) items. #f gives the field name as text, so X(Language) inserts "Language"
// when a.Language and b.Language differ.
#define VN_CMP(f) \
  if (a.f != b.f) out.insert(#f);
  VN_OPTIMIZE_FIELDS(VN_CMP)
#undef VN_CMP
  return out;
}

// Gives each test the same starting environment, whatever the shell that runs the tests has set.
class OptimizeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no value, both switches fall back to their built-in state: consolidation off and
    // steering on. A value left over from the caller's shell could turn either one around.
    env_.Set("VORNAMI_MCP_LEGACY_CONSOLIDATION", std::nullopt);
    env_.Set("VORNAMI_REQUEST_TOOL_STEERING", std::nullopt);
    // The adapter test expects the language "German", which follows from this locale; without it
    // the result would depend on the machine.
    env_.Set("LANG", "de_DE.UTF-8");
  }
  // A member and not a local of SetUp, so that it lives through the test body. GoogleTest makes a
  // new fixture object for each test.
  ScopedEnv env_;
};

// Pins literal values of the built-in set, so a changed default has to be changed here as well.
TEST_F(OptimizeConfigTest, BuiltInValues) {
  OptimizeConfig c = DefaultOptimizeConfig();
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.ContextTruncateToolResults, 8000);
  EXPECT_EQ(c.ContextShadowMaxMB, 10);
  EXPECT_EQ(c.ContextTrimAssistantKeep, 6);
  EXPECT_EQ(c.ContextStructureMapThreshold, 500);
  EXPECT_EQ(c.ContextMaxTokens, 0);
  EXPECT_EQ(c.BytesPerToken, 0);
  EXPECT_TRUE(c.AggressiveMode.empty());
  EXPECT_TRUE(c.PressureTiers);
  EXPECT_TRUE(c.PlanningEnabled);
  EXPECT_FALSE(c.CompositorEnabled);
  EXPECT_FALSE(c.ContextReadDistillEnabled);
  // The distiller is a callable and the layers are a shared pointer. Both start out empty, and
  // since Differences does not cover them they are checked directly.
  EXPECT_FALSE(c.ReadDistiller);
  EXPECT_EQ(c.ContentLayers, nullptr);
  // These two come from the environment; the values here are those for unset variables.
  EXPECT_FALSE(c.LegacyMCPConsolidation);
  EXPECT_TRUE(c.RequestToolSteering);
}

TEST_F(OptimizeConfigTest, AdapterOfDefaultFileDiffersOnlyInTheDocumentedFields) {
  config::Config file = config::DefaultConfig();
  OptimizeConfig built_in = DefaultOptimizeConfig();
  OptimizeConfig adapted = OptimizeConfigOf(file);

  // The comparison is for equality, so the test fails both when a further field starts to differ
  // and when one of these 17 stops differing.
  std::set<std::string> want = {
      "ContextCullPlanningReads", "FormatStripComments",  "FormatNormalizeCodeWS",
      "FormatHTMLToMarkdown",     "FormatCompressLogs",   "FormatMinifyCSS",
      "FormatCompressListings",   "FormatJSONStructural", "FormatTOON",
      "FormatDedupImports",       "FormatPDFToText",      "FormatDOCXToText",
      "FormatXLSXToText",         "FormatPPTXToText",     "DedupeToolResults",
      "Language",                 "RequestToolSteering",
  };
  EXPECT_EQ(Differences(built_in, adapted), want);

  // The set above says only that the values differ; these lines pin which side holds which.
  // FormatTOON is true here, for example, so it must be false in the built-in set.
  EXPECT_FALSE(adapted.ContextCullPlanningReads);
  EXPECT_TRUE(adapted.FormatTOON);
  EXPECT_FALSE(adapted.FormatPDFToText);
  EXPECT_FALSE(adapted.DedupeToolResults);
  EXPECT_EQ(adapted.Language, "German");
  // Steering is on in the built-in set while its variable is unset, and off in the adapted one.
  // That is why it is among the expected differences.
  EXPECT_FALSE(adapted.RequestToolSteering);
  EXPECT_FALSE(adapted.LegacyMCPConsolidation);
}

TEST_F(OptimizeConfigTest, AdapterIgnoresTheEnvironment) {
  // "1" is the one text that turns consolidation on in the built-in set, so an adapter that read
  // the variable would show it.
  env_.Set("VORNAMI_MCP_LEGACY_CONSOLIDATION", "1");
  env_.Set("VORNAMI_REQUEST_TOOL_STEERING", "1");
  OptimizeConfig adapted = OptimizeConfigOf(config::DefaultConfig());
  EXPECT_FALSE(adapted.LegacyMCPConsolidation);
  EXPECT_FALSE(adapted.RequestToolSteering);
  // The built-in set follows it.
  EXPECT_TRUE(DefaultOptimizeConfig().LegacyMCPConsolidation);
}

TEST_F(OptimizeConfigTest, AdapterCopiesEveryKey) {
  // Each key set away from its default shows up in exactly its own field.
  struct Case {
    // Must be spelled as in VN_OPTIMIZE_FIELDS, because it is compared with the names Differences
    // returns.
    const char* field;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*set)(config::Config&);
  } cases[] = {
      {"Enabled", [](config::Config& c) { c.OptimizeEnabled = false; }},
      {"ToolsEnabled", [](config::Config& c) { c.OptimizeToolsEnabled = false; }},
      {"ToolsStripDescriptions", [](config::Config& c) { c.OptimizeToolsStripDescriptions = false; }},
      {"ToolsSimplifySchemas", [](config::Config& c) { c.OptimizeToolsSimplifySchemas = false; }},
      {"ToolsMaxTools", [](config::Config& c) { c.OptimizeToolsMaxTools = 30; }},
      {"ContextEnabled", [](config::Config& c) { c.OptimizeContextEnabled = false; }},
      {"ContextMaxTokens", [](config::Config& c) { c.OptimizeContextMaxTokens = 20000; }},
      {"ContextTruncateToolResults",
       [](config::Config& c) { c.OptimizeContextTruncateToolResults = 100; }},
      {"ContextPruneStale", [](config::Config& c) { c.OptimizeContextPruneStale = false; }},
      {"ModelEnabled", [](config::Config& c) { c.OptimizeModelEnabled = false; }},
      {"ContextShadowEnabled", [](config::Config& c) { c.OptimizeContextShadowEnabled = false; }},
      {"ContextShadowMaxMB", [](config::Config& c) { c.OptimizeContextShadowMaxMB = 3; }},
      {"ContextConsolidateReads",
       [](config::Config& c) { c.OptimizeContextConsolidateReads = false; }},
      {"ContextStructureMapThreshold",
       [](config::Config& c) { c.OptimizeContextStructureMapThreshold = 0; }},
      {"ContextCompactErrors", [](config::Config& c) { c.OptimizeContextCompactErrors = false; }},
      {"ContextEnhancedSupersede",
       [](config::Config& c) { c.OptimizeContextEnhancedSupersede = false; }},
      {"ContextTrimAssistant", [](config::Config& c) { c.OptimizeContextTrimAssistant = false; }},
      {"ContextTrimAssistantKeep", [](config::Config& c) { c.OptimizeContextTrimAssistantKeep = 2; }},
      {"ContextShadowRecovery", [](config::Config& c) { c.OptimizeContextShadowRecovery = false; }},
      {"FormatEnabled", [](config::Config& c) { c.OptimizeFormatEnabled = false; }},
      {"FormatMarkdownTables", [](config::Config& c) { c.OptimizeFormatMarkdownTables = false; }},
      {"FormatNormalizeWS", [](config::Config& c) { c.OptimizeFormatNormalizeWS = false; }},
      {"FormatCollapseRepetition",
       [](config::Config& c) { c.OptimizeFormatCollapseRepetition = false; }},
      {"FormatStripComments", [](config::Config& c) { c.OptimizeFormatStripComments = false; }},
      {"FormatNormalizeCodeWS", [](config::Config& c) { c.OptimizeFormatNormalizeCodeWS = false; }},
      {"FormatHTMLToMarkdown", [](config::Config& c) { c.OptimizeFormatHTMLToMarkdown = false; }},
      {"FormatCompressLogs", [](config::Config& c) { c.OptimizeFormatCompressLogs = false; }},
      {"FormatMinifyCSS", [](config::Config& c) { c.OptimizeFormatMinifyCSS = false; }},
      {"FormatCompressListings",
       [](config::Config& c) { c.OptimizeFormatCompressListings = false; }},
      {"FormatJSONStructural", [](config::Config& c) { c.OptimizeFormatJSONStructural = false; }},
      {"FormatTOON", [](config::Config& c) { c.OptimizeFormatTOON = false; }},
      {"FormatDedupImports", [](config::Config& c) { c.OptimizeFormatDedupImports = false; }},
      {"BaselineMetrics", [](config::Config& c) { c.OptimizeBaselineMetrics = true; }},
      {"DedupeToolResults", [](config::Config& c) { c.OptimizeDedupeToolResults = true; }},
      {"PressureTiers", [](config::Config& c) { c.OptimizePressureTiers = false; }},
      {"ToolsConsolidateMCP", [](config::Config& c) { c.OptimizeToolsConsolidateMCP = false; }},
      {"SystemPromptSectioning",
       [](config::Config& c) { c.OptimizeSystemPromptSectioning = false; }},
      {"Language", [](config::Config& c) { c.Language = "Japanese"; }},
  };
  // The reference is the adapted default file and not the built-in set, whose 17 known differences
  // would show up in every case.
  const OptimizeConfig base = OptimizeConfigOf(config::DefaultConfig());
  for (const auto& c : cases) {
    // A fresh record for each case keeps the changes from adding up.
    config::Config file = config::DefaultConfig();
    c.set(file);
    // A key that is not copied gives an empty set, and one that also reaches a second field gives
    // two names. Setting ToolsMaxTools to 30 must give exactly {"ToolsMaxTools"}. A case whose
    // value equals the default fails too.
    EXPECT_EQ(Differences(base, OptimizeConfigOf(file)), std::set<std::string>{c.field})
        << c.field;
  }
  // Notices a case dropped from the table; a new key needs its own case and a higher count.
  EXPECT_EQ(std::size(cases), 38u);  // the 37 optimize_ keys and the language
}

// The switches lean opposite ways: steering is on unless its variable is exactly "0", and
// consolidation is off unless its variable is exactly "1". Near misses such as "00", "false", "11"
// and "true" leave the default standing.
TEST_F(OptimizeConfigTest, EnvironmentSwitchesNeedTheExactText) {
  struct Case {
    // No value means the variable is unset, which is a different case from one set to an empty
    // text.
    std::optional<std::string> value;
    bool steering;
  } steering_cases[] = {
      {std::nullopt, true}, {"", true}, {"1", true}, {"00", true}, {"false", true}, {"0", false},
  };
  for (const auto& c : steering_cases) {
    env_.Set("VORNAMI_REQUEST_TOOL_STEERING", c.value);
    // The record is built anew after each change, so the variable has to be read on every call and
    // not remembered from the first.
    EXPECT_EQ(DefaultOptimizeConfig().RequestToolSteering, c.steering)
        << c.value.value_or("<unset>");
  }
  struct LegacyCase {
    std::optional<std::string> value;
    bool legacy;
  } legacy_cases[] = {
      {std::nullopt, false}, {"", false}, {"true", false}, {"11", false}, {"0", false}, {"1", true},
  };
  for (const auto& c : legacy_cases) {
    env_.Set("VORNAMI_MCP_LEGACY_CONSOLIDATION", c.value);
    EXPECT_EQ(DefaultOptimizeConfig().LegacyMCPConsolidation, c.legacy)
        << c.value.value_or("<unset>");
  }
}

// Copying a record copies its plain fields, but the layer map behind the shared pointer stays one
// object for both.
TEST_F(OptimizeConfigTest, CopiesShareLayersAndDistiller) {
  OptimizeConfig a = DefaultOptimizeConfig();
  a.ContentLayers = std::make_shared<ContentLayerMap>();
  a.ReadDistiller = [](std::string_view, std::string_view) { return std::string("short"); };
  OptimizeConfig b = a;
  // Inserted through b and counted through a below, which works only if both point to the same
  // map.
  b.ContentLayers->emplace("cr_1", StoredContentLayer{.ContentRef = "cr_1", .Tiers = {}});
  b.OmitToolsField = true;
  EXPECT_EQ(a.ContentLayers->size(), 1u);
  EXPECT_FALSE(a.OmitToolsField);
  // The callable came along with the copy, so b can use it without being given one of its own.
  EXPECT_EQ(b.ReadDistiller("long", ""), "short");
}

}  // namespace
}  // namespace vornami::optimize
