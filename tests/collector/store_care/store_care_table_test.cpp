// The table of the store's care on its own, with no store: every move it
// allows is taken, and the moves that would lose rows or skip a step are
// refused, said as a fault, the phase kept.
#include "collector/store_care/store_care_table.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace qx::collector {
namespace {

using P = CarePhase;

// Each allowed move has a nonempty reason, is taken by CareStates, and logs nothing.
TEST(StoreCareTable, EveryMoveItAllowsIsTaken) {
    struct Case {
        P from;
        P to;
    };
    // Written out, not read from the table: a move taken out of it, or one
    // put in, is a change this list must see too.
    const Case cases[] = {
        {P::in_service, P::failing_io},       {P::carrying, P::failing_io},
        {P::failing_io, P::in_service},       {P::in_service, P::checking},
        {P::carrying, P::checking},           {P::failing_io, P::checking},
        {P::checking, P::in_service},         {P::checking, P::mending},
        {P::in_service, P::mending},          {P::mending, P::in_service},
        {P::mending, P::moving},              {P::moving, P::waiting_to_move},
        {P::moving, P::waiting_for_new_store}, {P::moving, P::carrying},
        {P::moving, P::in_service},           {P::waiting_to_move, P::checking},
        {P::checking, P::waiting_to_move},    {P::waiting_for_new_store, P::moving},
        {P::in_service, P::carrying},         {P::carrying, P::in_service},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(care_phase_name(c.from)) + " -> " + std::string(care_phase_name(c.to)));
        const auto move = care_move(c.from, c.to);
        ASSERT_TRUE(move);
        EXPECT_FALSE(move->why.empty());
        CareStates states(c.from);
        EXPECT_TRUE(states.go(c.to));
        EXPECT_EQ(states.phase(), c.to);
    }
    // Every case was found in the table and the cases are distinct, so equal sizes mean the table
    // holds no move beyond them.
    EXPECT_EQ(care_moves().size(), std::size(cases));
    // A move the table allows logs no fault.
    EXPECT_TRUE(log.events().empty());
}

// A refused move is missing from the table, go returns false, the phase stays, and exactly one
// ERROR event names both phases.
TEST(StoreCareTable, AMoveItDoesNotAllowIsAFaultAndNotTaken) {
    struct Case {
        const char* name;
        P from;
        P to;
    };
    const Case cases[] = {
        {"a store in service moved aside before its damage is confirmed", P::in_service, P::moving},
        {"a store moved aside without the mend tried first", P::checking, P::moving},
        {"a store the card fails taken as damaged", P::failing_io, P::mending},
        {"a store waiting to move put back in service unconfirmed", P::waiting_to_move, P::in_service},
        {"a move tried again without confirming the store again", P::waiting_to_move, P::moving},
        {"a store with no new store yet said in service", P::waiting_for_new_store, P::in_service},
        {"a carry begun before a new store was started", P::mending, P::carrying},
        {"a store being carried into moved aside unchecked", P::carrying, P::moving},
        {"a store given up without a move", P::in_service, P::waiting_for_new_store},
        {"a check begun while the store is moved", P::moving, P::checking},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the single-event check counts only that case's fault.
        test::LogCapture log;
        EXPECT_FALSE(care_move(c.from, c.to));
        CareStates states(c.from);
        EXPECT_FALSE(states.go(c.to));
        EXPECT_EQ(states.phase(), c.from);
        const auto events = log.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, "ERROR");
        EXPECT_EQ(events[0].field("event"), "collector.store_care_fault");
        EXPECT_EQ(events[0].field("from"), care_phase_name(c.from));
        EXPECT_EQ(events[0].field("to"), care_phase_name(c.to));
    }
}

// None of these self-moves is in the table, yet go returns true and logs no fault.
TEST(StoreCareTable, StayingInAPhaseIsNoMove) {
    test::LogCapture log;
    for (P p : {P::in_service, P::checking, P::waiting_to_move, P::carrying}) {
        CareStates states(p);
        EXPECT_TRUE(states.go(p));
        EXPECT_EQ(states.phase(), p);
    }
    EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace qx::collector
