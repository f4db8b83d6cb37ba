// The timed wait: keeps the window's events flowing while a note sounds.
// It knows the clock and the event pump only through these interfaces.
#pragma once

namespace klangvik {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since local midnight; falls back to 0 at midnight.
  virtual float Timer() = 0;
};

class EventPump {
 public:
  virtual ~EventPump() = default;
  // Handles every pending window event, each handler to its end.
  virtual void DoEvents() = 0;
};

class TimedWait {
 public:
  TimedWait(Clock& clock, EventPump& pump) : clock_(clock), pump_(pump) {}

  // Busy-waits Seconds by the clock while pumping events. Seconds is read
  // at every test; 0 or less returns after two readings without pumping.
  void Sleep(const double& Seconds);

 private:
  Clock& clock_;
  EventPump& pump_;
};

}  // namespace klangvik
