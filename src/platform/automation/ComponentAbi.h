#pragma once
/* The boundary between the program and a late-bound component library (one per program
 * identifier, `<id>.so` in the components folder). It is plain C: texts cross as borrowed pointer
 * and length, and whatever one side allocates, that side frees. The component exports one symbol,
 * vutra_component_entry. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VUTRA_COMPONENT_ABI 1

/* Services of the program that a component calls during invoke. */
typedef struct vutra_host {
    /* Replaces the program's text variable `target` by a copy of data[0..length). */
    void (*assign_text)(void* target, const char* data, size_t length);
} vutra_host;

enum { VUTRA_EMPTY = 0, VUTRA_I4 = 3, VUTRA_TEXT = 8, VUTRA_BOOL = 11 };
enum { VUTRA_METHOD = 1, VUTRA_PROPERTY_GET = 2 };

typedef struct vutra_arg {
    uint16_t type;    /* VUTRA_I4, VUTRA_TEXT or VUTRA_BOOL (i4 -1 true, 0 false) */
    uint16_t by_ref;  /* nonzero: i4_ref or text_ref name the caller's variable */
    int32_t i4;       /* by value, and the current value of a by-reference integer */
    const char* text; /* the current text, by value or by reference; valid during the call */
    size_t length;
    int32_t* i4_ref; /* a by-reference integer, written in place */
    void* text_ref;  /* a by-reference text, written through assign_text */
} vutra_arg;

typedef struct vutra_result {
    uint16_t type; /* set by the component: VUTRA_EMPTY, VUTRA_I4, VUTRA_TEXT, VUTRA_BOOL */
    int32_t i4;
    void* text;              /* the program's text that a VUTRA_TEXT result is assigned to */
    int32_t error_number;    /* nonzero when the call failed */
    void* error_description; /* the program's text that the failure's description is assigned to */
} vutra_result;

typedef struct vutra_component_api {
    uint32_t abi_version;  /* VUTRA_COMPONENT_ABI */
    void* (*create)(void); /* a new instance, or null when it cannot start */
    void (*release)(void* instance);
    /* Calls a method or reads a property by name; never throws or ends the process. */
    void (*invoke)(void* instance, const char* member, int kind, const vutra_arg* args, size_t count,
                   const vutra_host* host, vutra_result* result);
} vutra_component_api;

typedef const vutra_component_api* (*vutra_component_entry_fn)(void);
#define VUTRA_COMPONENT_ENTRY "vutra_component_entry"

#ifdef __cplusplus
}
#endif
