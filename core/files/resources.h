#pragma once
// Files of resources/ compiled into the program, found by file name.
// The table itself is generated at build time (cmake/resources.cmake).

struct resource_range {
    const unsigned char* begin = nullptr;  // null when no such resource
    const unsigned char* end = nullptr;    // one past the last byte
};

// The embedded file of that name, matched without regard to ASCII case; an
// empty range (begin null) when nothing of that name is embedded. The bytes
// live as long as the program and are never written.
resource_range find_resource(const char* name);
