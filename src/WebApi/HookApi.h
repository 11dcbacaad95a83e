#pragma once
// The built-in hook receiver: one route per hook under "/index/hook/", each answering as a
// permissive receiver would, so that the server can be its own hook receiver.

// Registers the receiver routes, in the order of the hook list.
void installHookApi();
