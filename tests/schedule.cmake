# Read by ctest after the discovered tests (TEST_INCLUDE_FILES in
# CMakeLists.txt). The tests that wait longest on real time start first, so
# that none of them ends a run alone on a small machine.
#
# Every name here must be a test the programs list (gtest_discover_tests
# leaves each program's names in <program>_TESTS): a test renamed or removed
# without its line here stops ctest with the name, instead of running on
# without its place or its lock. A program not built yet lists nothing, and
# ctest reports it as not built; the names are checked once all are listed.
set(qx_test_programs platform_tests core_tests source_tests collector_tests)
set(qx_listed_tests "")
set(qx_all_listed TRUE)
foreach(program IN LISTS qx_test_programs)
  if(DEFINED ${program}_TESTS)
    list(APPEND qx_listed_tests ${${program}_TESTS})
  else()
    set(qx_all_listed FALSE)
  endif()
endforeach()

function(qx_require_tests)
  if(NOT qx_all_listed)
    return()
  endif()
  foreach(name IN LISTS ARGN)
    # (list(FIND): ctest reads this file with no policies set, IN_LIST's included)
    list(FIND qx_listed_tests "${name}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "tests/schedule.cmake names ${name}, which no test program lists: "
                          "give it the test's new name or take its line out")
    endif()
  endforeach()
endfunction()

set(qx_long_tests
  PingDaemon.StoresARowThatStatusShowsInANamespace
  ConnectionDaemon.StoresRowsAndChecksTheIdentityOnlyWhenDue
  LoggingSetUp.SettingsFromTheEnvironment
  FleetDaemon.StreamsBeatsTakesAcksReconnectsAndSaysGoodbye
  SourceFixture.HangingCommandsStillGiveARowTheNextLadderStartsAndDroppingTheSourceEndsIt
  CommandsEndToEnd.LiveModeWakesTheLoopOnceAndLaterLeasesOnlyExtend
  OnboardPeerLoad.ConnectionsEndedWithAnswersUnsentAreNotLeftInFinWait
  StoreReadBrownout.AMinuteOutlastsThePatienceAndTheStoreIsOpenedAgain
  BrownoutDaemon.EverythingFailedForTenSeconds
  StoreReadBrownout.ASecondAndTenSecondsAreWaitedOut)
qx_require_tests(${qx_long_tests})
set_tests_properties(${qx_long_tests} PROPERTIES COST 5000)

# The heavy ones never overlap one another: the browser test (CMakeLists.txt),
# the daemons in network namespaces of their own, the
# pages' connection floods and the onboard peer's floods of never-read,
# idle, back-to-back, slowloris and mutated requests (which keep both
# processors busy for their seconds). The fleet daemon's Goodbye has only the 800 ms between the stop
# and the exit to leave in: beside the browser on two processors the sender
# can miss them.
set(qx_heavy_tests
  FleetDaemon.StreamsBeatsTakesAcksReconnectsAndSaysGoodbye
  PingDaemon.StoresARowThatStatusShowsInANamespace
  ConnectionDaemon.StoresRowsAndChecksTheIdentityOnlyWhenDue
  HttpFlood.AnotherPeerIsAnsweredWhileIdleOrSlowConnectionsFillTheTable
  OnboardPeerLoad.SlowReadersAtAnEthernetMtuLeaveEveryoneElseServed
  OnboardPeerLoad.ConnectionsEndedWithAnswersUnsentAreNotLeftInFinWait
  OnboardPeerLoad.ABrowserKeepsItsConnectionsWhileIdleOnesFillTheTable
  OnboardPeerLoad.BrowserSizedClientsKeepTheirTurnsBesideBusierPeers
  OnboardPeerLoad.FreshPageLoadsBesideSlowlorisLoseNothing
  OnboardMutatedHeads.EachConnectionGetsAtMostOneAnswerPerRequest)
qx_require_tests(${qx_heavy_tests})
# They work rather than wait, so their time is the machine's: 77 s on eight
# idle cores, past two minutes on two busy ones.
set_tests_properties(${qx_heavy_tests} PROPERTIES RESOURCE_LOCK heavy TIMEOUT 600)

# Work rather than waiting: a thousand wide buckets written, read and shipped.
# Half a minute on an idle machine, past two on a loaded one.
qx_require_tests(SessionFixture.ABacklogOfWideBucketsShipsInBeatsTheServerTakes)
set_tests_properties(
  SessionFixture.ABacklogOfWideBucketsShipsInBeatsTheServerTakes
  PROPERTIES COST 5000 TIMEOUT 600)

# A minute of a failing card beneath the store, and the time it takes to
# store again after, beside whatever else a loaded machine runs.
qx_require_tests(StoreReadBrownout.AMinuteOutlastsThePatienceAndTheStoreIsOpenedAgain)
set_tests_properties(StoreReadBrownout.AMinuteOutlastsThePatienceAndTheStoreIsOpenedAgain PROPERTIES TIMEOUT 300)
