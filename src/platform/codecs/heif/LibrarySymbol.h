// A function taken from a shared library opened at run time (dlopen), for
// the decoders that are not linked so that start-up never loads them.
#pragma once

#include <dlfcn.h>

// Sets function to library's symbol name; false when the library has none.
template <class F>
bool TakeSymbol(void* library, const char* name, F& function)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}
