/* Runs one libucilink function, loaded at run time from the library path given, and prints the
 * status (and the reply of ubus_call): lets the router tests drive the library inside a router
 * whether or not it is part of this build.
 *   ucilink_probe LIB call OBJECT METHOD [ARGS_JSON]
 *   ucilink_probe LIB set|add|delete CONFIG VALUES_JSON
 *   ucilink_probe LIB commit CONFIG */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*call_fn)(const char*, const char*, const char*, const char*, char**);
typedef int (*values_fn)(const char*, const char*);
typedef int (*config_fn)(const char*);

static void* symbol(void* lib, const char* name) {
    void* fn = dlsym(lib, name);
    if (!fn) {
        fprintf(stderr, "ucilink_probe: %s\n", dlerror());
        exit(125);
    }
    return fn;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: ucilink_probe LIB call|set|add|delete|commit ARGS...\n");
        return 125;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "ucilink_probe: %s\n", dlerror());
        return 125;
    }
    const char* op = argv[2];
    int status;
    if (strcmp(op, "call") == 0 && argc >= 5) {
        char* reply = NULL;
        status = ((call_fn)symbol(lib, "ubus_call"))(NULL, argv[3], argv[4],
                                                     argc > 5 ? argv[5] : NULL, &reply);
        printf("%s\n", reply ? reply : "");
        free(reply);
    } else if (strcmp(op, "commit") == 0) {
        status = ((config_fn)symbol(lib, "ubus_uci_commit"))(argv[3]);
    } else if (argc == 5 &&
               (strcmp(op, "set") == 0 || strcmp(op, "add") == 0 || strcmp(op, "delete") == 0)) {
        char name[32];
        snprintf(name, sizeof name, "ubus_uci_%s", op);
        status = ((values_fn)symbol(lib, name))(argv[3], argv[4]);
    } else {
        fprintf(stderr, "ucilink_probe: bad arguments\n");
        return 125;
    }
    dlclose(lib);
    return status;
}
