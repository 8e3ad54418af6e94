// Update application end to end: version 1.0.0 is installed by the real installer, then a
// plan for 2.0.0 is written into the channel root and the extractor runs as the temporary
// helper copy "hollowmere-update-<id>.exe" in the temporary folder.
#include "tests/updates/application/apply_update_fixture.h"

namespace hm::test {
namespace {

// The success path of a schema-1 plan, run while the application is still open and with leftovers
// of earlier updates around, some of which must go and some of which must stay.
TEST_F(ApplyUpdateTest, AppliesAFullArchivePlanAndCleansUp) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  writeFileBytes(selfExtraction() / "old1.tar", "stale");
  writeFileBytes(selfExtraction() / ".hollowmere-prepared-update.json.1234", "stale");
  writeFileBytes(selfExtraction() / "keep.txt", "kept");
  fs::create_directories(selfExtraction() / "folder.tar");
  // A backup folder from an earlier swap and, on the next line, a stage already present under this
  // transaction's id. Both are folders, and neither may block the update.
  fs::create_directories(installRoot() / "app.previous" / "leftover");
  fs::create_directories(installRoot() / ("app.update-" + transactionId) / "TestApp" / "stale");
  BriefProcess parent;
  // If the parent had not started or had already gone, the test would no longer show that the
  // helper waits.
  ASSERT_TRUE(parent.running());
  // Must be set before `writePlan()`, which otherwise writes the id of a process that has ended.
  parentPid = parent.info.dwProcessId;
  writePlan("2.0.0");

  // Lists the task as registered, so that the check after the run can show it was removed.
  writeFileBytes(taskState(), taskName() + "\n");

  RunResult run = runHelper(helperPath());
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  // The helper has returned by now, so a parent that has ended fits with the helper having waited
  // for it.
  EXPECT_FALSE(parent.running());
  EXPECT_TRUE(containsText(taskCalls(), "schtasks /Delete /TN " + taskName() + " /F"));
  EXPECT_FALSE(containsText(readFileBytes(taskState()), taskName()));
  EXPECT_TRUE(helperDeletedEventually());  // swapped only after the application had exited

  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["phase"], "complete");
  EXPECT_EQ(doc["message"], "Update applied successfully.");
  EXPECT_EQ(doc["version"], "2.0.0");
  EXPECT_EQ(installedNotes(), "notes of version 2.0.0\n");
  EXPECT_FALSE(fs::exists(installRoot() / "app.previous"));
  EXPECT_FALSE(fs::exists(installRoot() / ("app.update-" + transactionId)));
  EXPECT_FALSE(fs::exists(planPath()));
  EXPECT_TRUE(fs::exists(retainedTar()));  // the payload stays
  EXPECT_FALSE(fs::exists(selfExtraction() / "old1.tar"));
  EXPECT_FALSE(fs::exists(selfExtraction() / ".hollowmere-prepared-update.json.1234"));
  EXPECT_TRUE(fs::exists(selfExtraction() / "keep.txt"));
  // The name matches that of a stale tar, but it is a folder: it is left in place and the helper
  // warns about it.
  EXPECT_TRUE(fs::exists(selfExtraction() / "folder.tar"));
  EXPECT_TRUE(containsText(run.err, "Warning: Refusing to remove non-file update state: folder.tar"));
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
  // Integrated under the new version's display name.
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe",
                               {L"query", widen(registryKey()), L"/v", L"DisplayName", L"/reg:64"});
  // The name "Test App 2" is only in the new bundle's version.json, so finding it shows that the
  // registration was rewritten and not left over from 1.0.0.
  EXPECT_TRUE(containsText(query.out, "Test App 2"));
}

// The success path of a schema-2 plan: nothing is unpacked from a tar, and the prepared stage
// becomes the application.
TEST_F(ApplyUpdateTest, AppliesAPreparedStage) {
  prepareStage(newBundleTar("2.0.0"));
  ASSERT_FALSE(HasFatalFailure());
  // Has to follow `prepareStage()`, which sets the recipe hash that this plan carries.
  writePlan("2.0.0", 2);

  RunResult run = runHelper(helperPath());
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(result()["phase"], "complete");
  EXPECT_EQ(installedNotes(), "notes of version 2.0.0\n");
  EXPECT_FALSE(fs::exists(stage()));
  // Recipe and document part ways here: the recipe belongs to the build that is now installed,
  // while the document described a stage that no longer exists.
  EXPECT_TRUE(fs::exists(recipeFile()));          // the payload stays
  EXPECT_FALSE(fs::exists(preparedDocument()));   // stale once applied
  EXPECT_FALSE(fs::exists(installRoot() / "app.previous"));
}

// The recipe and its hash still match the plan; only a file in the stage differs from what the
// recipe recorded.
TEST_F(ApplyUpdateTest, TamperedPreparedStageIsRefusedAndDiscarded) {
  prepareStage(newBundleTar("2.0.0"));
  ASSERT_FALSE(HasFatalFailure());
  // Written after the recipe was recorded, so the stage no longer matches it.
  writeFileBytes(stage() / "TestApp" / "Resources" / "data" / "notes.txt", "changed after staging\n");
  writePlan("2.0.0", 2);

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["phase"], "extracting") << run.err;
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  // Stage, recipe and document all go, so nothing still refers to the refused build.
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_FALSE(fs::exists(recipeFile()));
  EXPECT_FALSE(fs::exists(preparedDocument()));
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// Every case breaks a payload in one way and must end in the same state: version 1.0.0 untouched
// and running, the payload gone and the error reported.
TEST_F(ApplyUpdateTest, RefusedPayloadIsDiscardedAndTheInstalledAppRestarted) {
  auto withoutMember = [&](std::string_view path) {
    std::vector<TarMember> members = tarMembers("2.0.0");
    std::erase_if(members, [&](const TarMember& m) { return m.path == path; });
    return makeTar(members);
  };
  std::vector<TarMember> twoRoots = tarMembers("2.0.0");
  // A valid bundle with one more folder next to "TestApp"; the update expects a single top-level
  // folder.
  twoRoots.push_back({"Other", '5', {}, {}, 0755});
  std::vector<TarMember> escaping = tarMembers("2.0.0");
  // Seen from the stage folder, "TestApp/.." is the stage itself and the next ".." the install
  // root, which is where the loop looks for "escape.txt".
  escaping.push_back({"TestApp/../../escape.txt", '0', "outside", {}, 0644});
  std::vector<TarMember> noDisplayName = tarMembers("2.0.0");
  for (TarMember& m : noDisplayName) {
    if (m.path == "TestApp/Resources/version.json") {
      // Identifier, channel, version and hash are right, so the missing display name is the only
      // reason left to refuse it.
      m.content = "{\"identifier\":\"" + identifier + "\",\"channel\":\"" + channel +
                  "\",\"version\":\"2.0.0\",\"hash\":\"" + newHash + "\"}";
    }
  }
  struct Case {
    const char* what;
    std::string tar;
    std::string planVersion;
    std::string phase;
    std::string error;
  };
  // The first two cases differ only between the plan and version.json: 2.0.1 against 2.0.0, and
  // "-Beta" against "-beta", which shows that versions are compared with case. Faults in the
  // archive's structure or paths surface while extracting, and faults in the bundle's content
  // while validating the payload.
  const Case cases[] = {
      {"another version", newBundleTar("2.0.0"), "2.0.1", "validating_payload", "InvalidUpdateIdentity"},
      {"version differing in case", newBundleTar("2.0.0-beta"), "2.0.0-Beta", "validating_payload",
       "InvalidUpdateIdentity"},
      {"two top-level folders", makeTar(twoRoots), "2.0.0", "extracting", "InvalidUpdateArchive"},
      {"an entry escaping the stage", makeTar(escaping), "2.0.0", "extracting", "PathTraversal"},
      {"no launcher", withoutMember("TestApp/bin/launcher.exe"), "2.0.0", "validating_payload",
       "InvalidUpdatePath"},
      {"no displayName", makeTar(noDisplayName), "2.0.0", "validating_payload", "MissingField"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The cases share one transaction id and one folder, so the marker, the payload and the plan
    // are set up anew each time. A marker from the previous case would satisfy the launch check at
    // the end.
    fs::remove(launchedMarker(), ec);
    writeFileBytes(retainedTar(), c.tar);
    writeFileBytes(selfExtraction() / (newHash + ".tar.previous"), "old");
    writeFileBytes(selfExtraction() / "other.tar", "not this build's");
    writePlan(c.planVersion);

    RunResult run = runHelper(helperPath());
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_TRUE(containsText(run.err, "error: " + c.error));
    nlohmann::json doc = result();
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["phase"], c.phase);
    // The result's message is the bare error name, the same one that standard error shows after
    // "error: ".
    EXPECT_EQ(doc["message"], c.error);
    EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
    EXPECT_FALSE(fs::exists(installRoot() / ("app.update-" + transactionId)));
    EXPECT_FALSE(fs::exists(installRoot() / "escape.txt"));
    EXPECT_FALSE(fs::exists(retainedTar()));  // invalidated
    EXPECT_FALSE(fs::exists(selfExtraction() / (newHash + ".tar.previous")));
    // A refusal drops only the files of the refused hash, unlike a successful update, which also
    // clears other tars.
    EXPECT_TRUE(fs::exists(selfExtraction() / "other.tar"));
    EXPECT_FALSE(fs::exists(planPath()));
    // The parent has gone, so the installed version is started again.
    EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
  }
}

// The payload is sound and the obstacle lies in the install folder, so the tar is kept and could
// be applied later.
TEST_F(ApplyUpdateTest, StrayPreviousFileFailsTheSwapAndKeepsThePayload) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  // A file stands where the swap needs its backup folder. A folder of that name is acceptable, as
  // the full-archive test shows.
  writeFileBytes(installRoot() / "app.previous", "not a folder");
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  nlohmann::json doc = result();
  EXPECT_EQ(doc["phase"], "swapping");
  EXPECT_EQ(doc["message"], "InvalidUpdatePath");
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  EXPECT_TRUE(fs::exists(retainedTar()));  // nothing invalidated after the payload passed
  // The unpacked stage is removed even though the tar it came from is kept.
  EXPECT_FALSE(fs::exists(installRoot() / ("app.update-" + transactionId)));
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// A folder left at the stage path is replaced, as the full-archive test shows, but a file there
// stops the update in its first phase.
TEST_F(ApplyUpdateTest, FileAtTheStagePathFailsBeforeExtractingAndRemovesNothing) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  const fs::path stagePath = installRoot() / ("app.update-" + transactionId);
  writeFileBytes(stagePath, "not a folder");
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  nlohmann::json doc = result();
  EXPECT_EQ(doc["phase"], "validating");
  EXPECT_EQ(doc["message"], "InvalidUpdatePath");
  // The content is checked as well as the presence, so a file deleted and written again with
  // something else would be noticed.
  EXPECT_EQ(readFileBytes(stagePath), "not a folder");
  EXPECT_TRUE(fs::exists(retainedTar()));  // nothing is invalidated before "extracting"
  EXPECT_FALSE(fs::exists(planPath()));
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// The new version passes validation and is swapped in, and only starting it fails, so this covers
// the way back from the last step.
TEST_F(ApplyUpdateTest, FailedLaunchRollsBackToTheInstalledVersion) {
  // The launcher exists, which is enough for validation, but its content is no program and Windows
  // cannot start it.
  writeFileBytes(retainedTar(), newBundleTar("2.0.0", /*brokenLauncher=*/true));
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u) << run.err;
  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["phase"], "launching") << run.err;
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  // An empty backup folder is accepted as well as none at all; what matters is that no part of a
  // version stays behind in it.
  EXPECT_TRUE(fs::exists(installRoot() / "app.previous") == false ||
              fs::is_empty(installRoot() / "app.previous"));
  EXPECT_TRUE(fs::exists(retainedTar()));  // nothing invalidated after the payload passed
  // The restored version is registered again and started.
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe",
                               {L"query", widen(registryKey()), L"/v", L"DisplayName", L"/reg:64"});
  EXPECT_TRUE(containsText(query.out, "Test App")) << query.out;
  // "Test App" is also the beginning of "Test App 2", so the check before it would pass for the
  // new name too. Only this one tells the versions apart.
  EXPECT_FALSE(containsText(query.out, "Test App 2")) << query.out;
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

TEST_F(ApplyUpdateTest, FailedIntegrationRestoresTheInstalledVersionUnderItsOwnName) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  // A folder where the new version's desktop shortcut must go makes its integration fail.
  fs::create_directories(profile / "Desktop" / "Test App 2.lnk");
  // The folder blocks only the shortcut named after 2.0.0. Version 1.0.0 uses the name "Test App",
  // so its own integration can still be restored.
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["phase"], "integrating") << run.err;
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  // Restoring the old registration can fail with no more than a message, so the absence of that
  // message is checked separately from the exit code.
  EXPECT_FALSE(containsText(run.err, "Could not restore previous uninstall integration"));
  // Integrated again under the name the install is known by, and started again.
  RunResult query = runProgram(L"C:\\windows\\system32\\reg.exe",
                               {L"query", widen(registryKey()), L"/v", L"DisplayName", L"/reg:64"});
  EXPECT_TRUE(containsText(query.out, "Test App")) << query.out;
  EXPECT_FALSE(containsText(query.out, "Test App 2")) << query.out;
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// Here both the plan and the helper's name are wrong. With neither to vouch for the other, the run
// may report on standard error but must not write a result, remove the plan or touch the scheduled
// task.
TEST_F(ApplyUpdateTest, HelperUnderAnotherNameTouchesNothingWhenThePlanIsRefused) {
  writePlan("2.0.0");  // refused: the payload is missing
  std::string upper = transactionId;
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The added "x" makes the name differ by more than case.
  RunResult run = runHelper(temp / ("hollowmere-update-" + upper + "x.exe"));
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: InvalidUpdatePath"));
  EXPECT_FALSE(fs::exists(resultPath()));
  EXPECT_TRUE(fs::exists(planPath()));
  EXPECT_EQ(taskCalls(), "");
}

// The same missing payload as in the test before, but run under the right name: now the result is
// written, the plan removed and the installed version started.
TEST_F(ApplyUpdateTest, RefusedPlanIsReportedAndRemovedByTheGenuineHelper) {
  // The plan and result paths are proved before the payload, which is missing.
  writePlan("2.0.0");

  RunResult run = runHelper(helperPath());
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: InvalidUpdatePath")) << run.err;
  nlohmann::json doc = result();
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["phase"], "validating");
  EXPECT_EQ(doc["message"], "InvalidUpdatePath");
  EXPECT_FALSE(fs::exists(planPath()));
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
  EXPECT_TRUE(containsText(waitForLaunch(), (appDir() / "bin" / "launcher.exe").string()));
}

// The counterpart of the two tests before: the plan is valid and only the helper's name is wrong,
// so the failure is written to the result file and the plan is removed.
TEST_F(ApplyUpdateTest, ValidPlanRunByAWronglyNamedCopyIsReportedButNotApplied) {
  writeFileBytes(retainedTar(), newBundleTar("2.0.0"));
  writePlan("2.0.0");

  // Only the capital "H" differs from the expected name, which shows that the name is compared
  // with case although Windows file names normally ignore it.
  RunResult run = runHelper(temp / ("Hollowmere-update-" + transactionId + ".exe"));
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_TRUE(containsText(run.err, "error: InvalidUpdateHelper"));
  nlohmann::json doc = result();
  EXPECT_EQ(doc["phase"], "validating");
  EXPECT_EQ(doc["message"], "InvalidUpdateHelper");
  EXPECT_FALSE(fs::exists(planPath()));
  EXPECT_EQ(installedNotes(), "notes of version 1.0.0\n");
}

}  // namespace
}  // namespace hm::test
