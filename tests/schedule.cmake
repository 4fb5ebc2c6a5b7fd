# Read by ctest after the discovered tests (TEST_INCLUDE_FILES in
# CMakeLists.txt). The tests that wait longest on real time start first, so
# that none of them ends a run alone on a small machine; a name that is not
# a test here is ignored.
set_tests_properties(
  SessionFixture.AnIdleSessionOutlivesThreeKeepAlivePings
  PingDaemon.StoresARowThatStatusShowsInANamespace
  ConnectionDaemon.StoresRowsAndChecksTheIdentityOnlyWhenDue
  LoggingSetUp.SettingsFromTheEnvironment
  FleetDaemon.StreamsBeatsTakesAcksReconnectsAndSaysGoodbye
  SourceFixture.HangingCommandsStillGiveARowTheNextLadderStartsAndDroppingTheSourceEndsIt
  CommandsEndToEnd.LiveModeWakesTheLoopOnceAndLaterLeasesOnlyExtend
  OnboardPeerLoad.ConnectionsEndedWithAnswersUnsentAreNotLeftInFinWait
  PROPERTIES COST 5000)

# The heavy ones never overlap one another: the browser test (CMakeLists.txt),
# the idle session, the daemons in network namespaces of their own, the
# pages' connection floods and the onboard peer's floods of never-read,
# idle, back-to-back, slowloris and mutated requests (which keep both
# processors busy for their seconds). The fleet daemon's Goodbye has only the 800 ms between the stop
# and the exit to leave in: beside the browser on two processors the sender
# can miss them.
set_tests_properties(
  SessionFixture.AnIdleSessionOutlivesThreeKeepAlivePings
  FleetDaemon.StreamsBeatsTakesAcksReconnectsAndSaysGoodbye
  PingDaemon.StoresARowThatStatusShowsInANamespace
  ConnectionDaemon.StoresRowsAndChecksTheIdentityOnlyWhenDue
  HttpFlood.AnotherPeerIsAnsweredWhileIdleOrSlowConnectionsFillTheTable
  OnboardPeerLoad.SlowReadersAtAnEthernetMtuLeaveEveryoneElseServed
  OnboardPeerLoad.ConnectionsEndedWithAnswersUnsentAreNotLeftInFinWait
  OnboardPeerLoad.ABrowserKeepsItsConnectionsWhileIdleOnesFillTheTable
  OnboardPeerLoad.BrowserSizedClientsKeepTheirTurnsBesideBusierPeers
  OnboardPeerLoad.FreshPageLoadsBesideSlowlorisLoseNothing
  OnboardMutatedHeads.EachConnectionGetsAtMostOneAnswerPerRequest
  PROPERTIES RESOURCE_LOCK heavy)

# Work rather than waiting: a thousand wide buckets written, read and shipped.
# Half a minute on an idle machine, past two on a loaded one.
set_tests_properties(
  SessionFixture.ABacklogOfWideBucketsShipsInBeatsTheServerTakes
  PROPERTIES COST 5000 TIMEOUT 600)
