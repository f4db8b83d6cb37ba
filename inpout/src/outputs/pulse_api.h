// The libpulse functions the card's own PulseAudio client calls. libpulse
// is not linked: it is loaded on the keeper thread when the client first
// connects, so that loading the card does not load the sound stack.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

namespace inpout {

struct PulseApi {
  decltype(&pa_threaded_mainloop_new) mainloop_new = nullptr;
  decltype(&pa_threaded_mainloop_free) mainloop_free = nullptr;
  decltype(&pa_threaded_mainloop_start) mainloop_start = nullptr;
  decltype(&pa_threaded_mainloop_stop) mainloop_stop = nullptr;
  decltype(&pa_threaded_mainloop_lock) lock = nullptr;
  decltype(&pa_threaded_mainloop_unlock) unlock = nullptr;
  decltype(&pa_threaded_mainloop_wait) wait = nullptr;
  decltype(&pa_threaded_mainloop_signal) signal = nullptr;
  decltype(&pa_threaded_mainloop_get_api) get_api = nullptr;
  decltype(&pa_threaded_mainloop_set_name) set_name = nullptr;
  decltype(&pa_context_new) context_new = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_get_state) context_state = nullptr;
  decltype(&pa_context_set_state_callback) context_set_state_callback = nullptr;
  decltype(&pa_context_errno) context_errno = nullptr;
  decltype(&pa_strerror) strerror = nullptr;
  decltype(&pa_stream_new) stream_new = nullptr;
  decltype(&pa_stream_unref) stream_unref = nullptr;
  decltype(&pa_stream_connect_playback) connect_playback = nullptr;
  decltype(&pa_stream_disconnect) stream_disconnect = nullptr;
  decltype(&pa_stream_get_state) stream_state = nullptr;
  decltype(&pa_stream_set_state_callback) stream_set_state_callback = nullptr;
  decltype(&pa_stream_set_write_callback) set_write_callback = nullptr;
  decltype(&pa_stream_set_underflow_callback) set_underflow_callback = nullptr;
  decltype(&pa_stream_write) write = nullptr;
  decltype(&pa_stream_get_buffer_attr) get_buffer_attr = nullptr;
  decltype(&pa_stream_set_buffer_attr) set_buffer_attr = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
  decltype(&pa_operation_get_state) operation_state = nullptr;
  decltype(&pa_context_get_server_info) server_info = nullptr;
  decltype(&pa_stream_update_timing_info) update_timing = nullptr;
  decltype(&pa_stream_get_timing_info) timing = nullptr;
  decltype(&pa_stream_cork) cork = nullptr;
  decltype(&pa_stream_set_moved_callback) set_moved_callback = nullptr;
};

// Loaded once per process and never freed, like SDL2; nullptr and the
// loader's reason in *error where libpulse or one of these is missing.
const PulseApi* LoadPulse(std::string* error);

}  // namespace inpout
