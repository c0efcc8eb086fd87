#pragma once
// Parts of the in-process implementation of the package zarvo.

namespace zarvo_inproc {

// The nine data types.
void registerEntities();
// The service interfaces and the two clients.
void registerCommands();

}  // namespace zarvo_inproc
