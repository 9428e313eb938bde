// Every client connection the service has accepted and what it waits for, so that a stop can
// tell the connections with a response under way, which it lets finish, from those without,
// which it closes at once. Any thread may call every function here.
#pragma once

#include <cstddef>

#include "platform/plinth/stream.h"

namespace Tessary::Connections {

// A connection just accepted: its request has still to arrive.
void Accepted(Plinth::System::Stream& stream);
// Its request arrived whole: an answer is under way from now until the connection is released.
void RequestRead(Plinth::System::Stream& stream);
// Its answer waits out the delay: during a stop that closes it at once.
void AnswerDelayed(Plinth::System::Stream& stream);

struct StopCounts {
    size_t closed = 0;           // answers waiting out their delay, closed
    size_t awaitingRequest = 0;  // left to CloseAwaitingRequest
    size_t underWay = 0;         // answers under way, left to finish
};
// From now on no answer waits out its delay: those are closed now and as they turn up; answers
// under way go on, and so do connections whose request arrives whole before
// CloseAwaitingRequest. Connections accepted meanwhile (an accept that completed as the
// listener stopped) are served like those under way.
StopCounts BeginStop();
// Closes the connections whose request has still not arrived whole; returns how many.
size_t CloseAwaitingRequest();
// Answers still under way since BeginStop: a connection counts until nothing holds it.
size_t CountUnderWay();
// Answers that came to their end (whole or not) since BeginStop.
size_t CountFinishedSinceStop();

}  // namespace Tessary::Connections
