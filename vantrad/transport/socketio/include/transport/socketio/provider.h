// The provider of the Socket.IO transport, named "socketio".
#pragma once

namespace vantra::transport::socketio {

// Adds the provider to the transport providers. Once, while the program initialises.
void Register();

}  // namespace vantra::transport::socketio
