// Lookup over the generated table of embedded files.
#include "files/resources.h"

#include <strings.h>

// Declared again here as the generator declares it; the generated unit
// defines the rows.
struct skyrelm_resource_row {
    const char* name;
    const unsigned char* begin;
    const unsigned char* end;
};
extern const skyrelm_resource_row skyrelm_resource_rows[];

resource_range find_resource(const char* name)
{
    resource_range r;
    if (!name) return r;
    // A few dozen rows: a straight walk costs nothing next to what the caller
    // does with the bytes.
    for (const skyrelm_resource_row* row = skyrelm_resource_rows; row->name; ++row) {
        if (strcasecmp(row->name, name) == 0) {
            r.begin = row->begin;
            r.end = row->end;
            return r;
        }
    }
    return r;
}
