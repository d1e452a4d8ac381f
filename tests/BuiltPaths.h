// Where this build folder's plug-ins, programs and fixtures lie, defined in a file the build
// generates: no other test file holds a path of the folder it was built in.
#pragma once

namespace KorvelTest::Built
{
extern const char* const leaderVst3;
extern const char* const leaderVst2;
extern const char* const followerVst3;
extern const char* const followerVst2;
extern const char* const pelvet;
extern const char* const sondrak;
/** The program that opens a plug-in's editor in a window of its own and writes what it shows. */
extern const char* const snap;

extern const char* const fixtureGainVst3;
extern const char* const fixtureLatencyVst3;
extern const char* const fixtureMonoVst3;
extern const char* const fixtureSidechainVst3;
extern const char* const fixtureSynthVst3;
extern const char* const fixtureClicksVst3;
extern const char* const fixtureCrashVst2;
extern const char* const fixtureHangVst2;
extern const char* const fixtureEditorThreadVst2;
extern const char* const fixtureLatencyChangeVst2;
extern const char* const fixtureProgramsVst3;
extern const char* const fixtureProgramsVst2;
extern const char* const fixtureGalleryLeaderVst3;
extern const char* const fixtureGalleryFollowerVst3;
} // namespace KorvelTest::Built
