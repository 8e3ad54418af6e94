/*
 * Checks the two steps that settle which program the launcher runs: the build metadata text gives
 * a kind, and the kind with the program folder gives the argument list. Doubtful metadata is no
 * error in the first step; it falls back to Bun. Both steps are tested on literal strings, with no
 * file or process involved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/main_process.h"

namespace {

using namespace hm::launcher;

TEST(MainProcessChoice, MapsBuildMetadataToAKind) {
  struct Case {
    std::optional<std::string_view> document;
    MainProcessKind kind;
  };
  // Names match by exact case, so "KEL" gives Bun. The length 23 keeps the NUL and the x in the
  // view; cut at the NUL, the text would be a valid "kel" document.
  const Case cases[] = {
      {R"({"mainProcess":"bun"})", MainProcessKind::Bun},
      {R"({"mainProcess":"marshfinch","other":1})", MainProcessKind::Marshfinch},
      {R"({"mainProcess":"kel"})", MainProcessKind::Kel},
      {R"({"mainProcess":"rust"})", MainProcessKind::Rust},
      {R"({"mainProcess":"go"})", MainProcessKind::Go},
      {R"({"mainProcess":"odin"})", MainProcessKind::Odin},
      {R"({"mainProcess":"Bun"})", MainProcessKind::Bun},
      {R"({"mainProcess":"KEL"})", MainProcessKind::Bun},
      {R"({"mainProcess":"deno"})", MainProcessKind::Bun},
      {R"({"mainProcess":3})", MainProcessKind::Bun},
      {R"({"mainProcess":null})", MainProcessKind::Bun},
      {R"({"other":"kel"})", MainProcessKind::Bun},
      {R"(["kel"])", MainProcessKind::Bun},
      {R"({"mainProcess":"kel")", MainProcessKind::Bun},
      {std::string_view("{\"mainProcess\":\"kel\"}\0x", 23), MainProcessKind::Bun},
      {"\xEF\xBB\xBF{\"mainProcess\":\"kel\"}", MainProcessKind::Bun},
      {std::nullopt, MainProcessKind::Bun},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mainProcessKindFromDocument(c.document), c.kind) << (c.document ? *c.document : "absent");
  }
}

TEST(MainProcessChoice, ProgramAndLeadingArgumentPerKind) {
  const std::string folder = R"(C:\R\app\bin)";
  // The ".." stays in the expected text: the path is joined, not normalized.
  const std::string script = R"(C:\R\app\bin\..\Resources\main.js)";
  using Args = std::vector<std::string>;
  EXPECT_EQ(mainProcessArguments(MainProcessKind::Bun, folder), (Args{R"(C:\R\app\bin\bun.exe)", script}));
  EXPECT_EQ(mainProcessArguments(MainProcessKind::Marshfinch, folder),
            (Args{R"(C:\R\app\bin\marshfinch.exe)", script}));
  // These four kinds share one program name and take no script argument.
  for (auto kind : {MainProcessKind::Kel, MainProcessKind::Rust, MainProcessKind::Go, MainProcessKind::Odin}) {
    EXPECT_EQ(mainProcessArguments(kind, folder), (Args{R"(C:\R\app\bin\main.exe)"}));
  }
}

}  // namespace
