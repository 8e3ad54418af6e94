# The try-assign check against small trees of its own and against a copy of the real
# converted sources: a tree that passes its errors on through HM_TRY_ASSIGN, or that
# maps, wraps or inspects them, passes; each written-out pair added to a covered source
# fails, named with its file and line; pairs outside the list or in an excepted file are
# not named; a listed path that is gone and an exception that matches nothing fail.
#   cmake -DCHECK=<try_assign_check.cmake> -DSOURCE_ROOT=<tree> -DSCRATCH=<folder> -P try_assign_check_test.cmake

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/check_test_helpers.cmake)

function(append path text)
  file(APPEND ${SCRATCH}/${path} "${text}\n")
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
set(lists -DCOVERED=extractor/archive,extractor/entry/one.cpp -DEXCEPTED=extractor/archive/later*.cpp)

# Converted code, and pairs that are not the written-out form: the error is mapped,
# inspected or returned under another name, or the test is of another variable.
write(good/extractor/archive/reader.cpp [=[
Result<std::size_t> Reader::size() {
  HM_TRY_ASSIGN(auto info, fs_.stat(file_.get()));
  HM_TRY(check(info));
  auto opened = open(path_);
  if (!opened) return fail(Error::FileNotFound);
  auto made = make(path_);
  if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
  auto next = peek();
  if (!other) return fail(other.error());
  return info.size;
}]=])
write(good/extractor/archive/later_stream.cpp [=[
Status later() {
  auto got = read();
  if (!got) return fail(got.error());
  return {};
}]=])
write(good/extractor/entry/one.cpp [=[
Result<int> one() { HM_TRY_ASSIGN(auto v, value()); return v; }]=])
write(good/extractor/entry/two.cpp [=[
Result<int> two() { auto v = value(); if (!v) return fail(v.error()); return *v; }]=])
run_check(${SCRATCH}/good result output ${lists})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a converted tree failed:\n${output}")
endif()

# Each form of the written-out pair, in covered files only.
file(COPY ${SCRATCH}/good/ DESTINATION ${SCRATCH}/bad)
append(bad/extractor/archive/reader.cpp [=[
Status Reader::more() {
  auto parent = openArchiveParentDir(fs_, root_, path_,
                                     {.create = true});
  if (!parent) return fail(parent.error());
  const auto got = read(buffer_);
  if (!got) {
    return hm::fail(got.error());
  }
  return {};
}]=])
write(bad/extractor/entry/one.cpp [=[
Result<int> one() { auto v = value(); if (!v) return fail(v.error()); return *v; }]=])
run_check(${SCRATCH}/bad result output ${lists})
if(result EQUAL 0)
  message(FATAL_ERROR "written-out pairs passed the check:\n${output}")
endif()
expect_named("${output}"
  "extractor/archive/reader.cpp:13: \"auto parent = ...\" then \"if (!parent) return fail(parent.error())\""
  "extractor/archive/reader.cpp:16: \"auto got = ...\""
  "extractor/entry/one.cpp:1: \"auto v = ...\""
  "3 problem(s)")
expect_not_named("${output}" "later_stream.cpp" "two.cpp" "auto opened" "auto made" "auto next")

# A listed path that has gone and an exception that matches nothing.
run_check(${SCRATCH}/good result output -DCOVERED=extractor/archive,extractor/gone.cpp
  -DEXCEPTED=extractor/archive/later*.cpp,extractor/archive/renamed.cpp)
if(result EQUAL 0)
  message(FATAL_ERROR "stale lists passed the check:\n${output}")
endif()
expect_named("${output}" "extractor/gone.cpp: listed as converted but not in the tree"
  "extractor/archive/renamed.cpp: listed as not converted but matches no source")

# The check's own list on a copy of the real sources: they pass, and one pair added to
# one of them fails.
file(COPY ${SOURCE_ROOT}/extractor DESTINATION ${SCRATCH}/real)
run_check(${SCRATCH}/real result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the converted sources failed:\n${output}")
endif()
append(real/extractor/archive/tar_format.cpp [=[
namespace hm {
Result<std::uint64_t> recordedChecksum(std::span<const std::byte> block) {
  auto recorded = parseTarNumber(field(block, 148, 8));
  if (!recorded) return fail(recorded.error());
  return *recorded;
}
}  // namespace hm]=])
run_check(${SCRATCH}/real result output)
if(result EQUAL 0)
  message(FATAL_ERROR "a pair added to a converted source passed:\n${output}")
endif()
expect_named("${output}" "extractor/archive/tar_format.cpp:" "\"auto recorded = ...\"" "1 problem(s)")
message(STATUS "the try-assign check names each written-out pair")
