/*
 * Registers the WebSocket route that hands each channel to the hub, captured by reference.
 */
#include "api/routers.hpp"
#include "engine/live_hub.hpp"
#include "http/application.hpp"

namespace korvane {

void add_live_socket(Application& app, engine::LiveHub& hub) {
    app.add_websocket("/api/live", [&hub](http::WebSocketChannel& channel) { return hub.serve(channel); });
}

}  // namespace korvane
