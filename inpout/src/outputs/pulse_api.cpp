#include "outputs/pulse_api.h"

#include "common/runtime_library.h"

namespace inpout {

const PulseApi* LoadPulse(std::string* error) {
  return LoadRuntimeApi<PulseApi>(
      "libpulse.so.0",
      [](void* lib, PulseApi& a, std::string* e) {
        return Resolve(lib, "pa_threaded_mainloop_new", a.mainloop_new, e) &&
               Resolve(lib, "pa_threaded_mainloop_free", a.mainloop_free, e) &&
               Resolve(lib, "pa_threaded_mainloop_start", a.mainloop_start, e) &&
               Resolve(lib, "pa_threaded_mainloop_stop", a.mainloop_stop, e) &&
               Resolve(lib, "pa_threaded_mainloop_lock", a.lock, e) &&
               Resolve(lib, "pa_threaded_mainloop_unlock", a.unlock, e) &&
               Resolve(lib, "pa_threaded_mainloop_wait", a.wait, e) &&
               Resolve(lib, "pa_threaded_mainloop_signal", a.signal, e) &&
               Resolve(lib, "pa_threaded_mainloop_get_api", a.get_api, e) &&
               Resolve(lib, "pa_threaded_mainloop_set_name", a.set_name, e) &&
               Resolve(lib, "pa_context_new", a.context_new, e) &&
               Resolve(lib, "pa_context_unref", a.context_unref, e) &&
               Resolve(lib, "pa_context_connect", a.context_connect, e) &&
               Resolve(lib, "pa_context_disconnect", a.context_disconnect, e) &&
               Resolve(lib, "pa_context_get_state", a.context_state, e) &&
               Resolve(lib, "pa_context_set_state_callback", a.context_set_state_callback, e) &&
               Resolve(lib, "pa_context_errno", a.context_errno, e) &&
               Resolve(lib, "pa_strerror", a.strerror, e) &&
               Resolve(lib, "pa_stream_new", a.stream_new, e) &&
               Resolve(lib, "pa_stream_unref", a.stream_unref, e) &&
               Resolve(lib, "pa_stream_connect_playback", a.connect_playback, e) &&
               Resolve(lib, "pa_stream_disconnect", a.stream_disconnect, e) &&
               Resolve(lib, "pa_stream_get_state", a.stream_state, e) &&
               Resolve(lib, "pa_stream_set_state_callback", a.stream_set_state_callback, e) &&
               Resolve(lib, "pa_stream_set_write_callback", a.set_write_callback, e) &&
               Resolve(lib, "pa_stream_set_underflow_callback", a.set_underflow_callback, e) &&
               Resolve(lib, "pa_stream_write", a.write, e) &&
               Resolve(lib, "pa_stream_get_buffer_attr", a.get_buffer_attr, e) &&
               Resolve(lib, "pa_stream_set_buffer_attr", a.set_buffer_attr, e) &&
               Resolve(lib, "pa_operation_unref", a.operation_unref, e) &&
               Resolve(lib, "pa_operation_get_state", a.operation_state, e) &&
               Resolve(lib, "pa_context_get_server_info", a.server_info, e) &&
               Resolve(lib, "pa_stream_update_timing_info", a.update_timing, e) &&
               Resolve(lib, "pa_stream_get_timing_info", a.timing, e) &&
               Resolve(lib, "pa_stream_cork", a.cork, e) &&
               Resolve(lib, "pa_stream_set_moved_callback", a.set_moved_callback, e);
      },
      error);
}

}  // namespace inpout
