/*
 * Loads libpq at run time, on first need, and gives each libpq function the program calls a body
 * here that forwards to the loaded library. Each forwarder looks its function up by name once and,
 * when the library or the symbol is missing, returns the failure an unreachable server would give,
 * so the program still runs on hosts without libpq. LibPqAvailable reports whether loading worked
 * and, if not, why.
 */
#include "journal/libpq_on_demand.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

namespace prov::journal {
namespace {

// The load's outcome: a null handle comes with a reason, a loaded library with none.
struct Loaded {
    void* handle = nullptr;
    std::string reason;
};

// Loaded once, on the first call from any thread (a function-local static is initialised
// exactly once); never unloaded, as connections may live until exit.
const Loaded& Library() {
    static const Loaded loaded = [] {
        Loaded l;
        // RTLD_NOW resolves the library's symbols at load, so a broken install fails here rather
        // than at a later call; RTLD_LOCAL keeps its symbols from libraries loaded later.
        l.handle = ::dlopen(kLibPqFile, RTLD_NOW | RTLD_LOCAL);
        if (l.handle == nullptr) {
            // dlerror is read straight away, before another dl call can replace its message.
            const char* why = ::dlerror();
            l.reason = std::string(kLibPqFile) +
                       " could not be loaded: " + (why != nullptr ? why : "unknown reason");
        }
        return l;
    }();
    return loaded;
}

// Null when the library did not load or lacks the name; forwarders fall back in both cases.
void* Symbol(const char* name) {
    const Loaded& l = Library();
    return l.handle != nullptr ? ::dlsym(l.handle, name) : nullptr;
}

}  // namespace

// An empty reason means libpq loaded.
bool LibPqAvailable(std::string& reason) {
    const Loaded& l = Library();
    reason = l.reason;
    return l.handle != nullptr;
}

}  // namespace prov::journal

// Each call resolves its function once; `fallback` is what it returns when libpq is
// missing: the failure an unreachable server gives (null connection, bad status).
#define PROV_PQ_CALL(ret, name, params, args, fallback)                          \
    extern "C" ret name params {                                                 \
        using Fn = ret(*) params;                                                \
        static const Fn fn = reinterpret_cast<Fn>(prov::journal::Symbol(#name)); \
        if (fn == nullptr) {                                                     \
            return fallback;                                                     \
        }                                                                        \
        return fn args;                                                          \
    }
// The void form, where `fallback` is a statement run in place of the call; as in PROV_PQ_CALL the
// lookup sits in a function-local static, so it runs once and a missing symbol is never looked up
// again.
#define PROV_PQ_VOID(name, params, args, fallback)                               \
    extern "C" void name params {                                                \
        using Fn = void(*) params;                                               \
        static const Fn fn = reinterpret_cast<Fn>(prov::journal::Symbol(#name)); \
        if (fn == nullptr) {                                                     \
            fallback;                                                            \
            return;                                                              \
        }                                                                        \
        fn args;                                                                 \
    }

namespace {

// The reason libpq is missing, as libpq would report a parse error (freed by PQfreemem,
// which is free() when libpq is missing).
char* MissingReason() {
    // strdup allocates with malloc, matching the std::free that PQfreemem falls back to; when
    // libpq loaded but lacks the symbol, the reason is empty.
    std::string reason;
    prov::journal::LibPqAvailable(reason);
    return ::strdup(reason.c_str());
}

}  // namespace

// With libpq missing, PQconninfoParse hands back the load failure as its error message and no
// options, so DescribeConnection reports a malformed string; connections come back null or
// CONNECTION_BAD, sends, flushes and socket calls report failure, PQisBusy reports not busy so a
// caller moves on to PQgetResult and gets null, and PQclear and PQfinish do nothing, as no libpq
// object can have been made.
PROV_PQ_CALL(PQconninfoOption*, PQconninfoParse, (const char* conninfo, char** errmsg),
             (conninfo, errmsg),
             (errmsg != nullptr ? (*errmsg = MissingReason()) : nullptr, nullptr))
PROV_PQ_CALL(PQconninfoOption*, PQconndefaults, (void), (), nullptr)
PROV_PQ_VOID(PQconninfoFree, (PQconninfoOption * options), (options), (void)options)
PROV_PQ_VOID(PQfreemem, (void* ptr), (ptr), std::free(ptr))
PROV_PQ_CALL(PGconn*, PQconnectStartParams,
             (const char* const* keywords, const char* const* values, int expandDbname),
             (keywords, values, expandDbname), nullptr)
PROV_PQ_CALL(PostgresPollingStatusType, PQconnectPoll, (PGconn * conn), (conn),
             PGRES_POLLING_FAILED)
PROV_PQ_CALL(ConnStatusType, PQstatus, (const PGconn* conn), (conn), CONNECTION_BAD)
PROV_PQ_CALL(char*, PQerrorMessage, (const PGconn* conn), (conn), const_cast<char*>(""))
PROV_PQ_VOID(PQfinish, (PGconn * conn), (conn), (void)conn)
PROV_PQ_CALL(int, PQsocket, (const PGconn* conn), (conn), -1)
PROV_PQ_CALL(int, PQsetnonblocking, (PGconn * conn, int arg), (conn, arg), -1)
PROV_PQ_CALL(int, PQsendQueryParams,
             (PGconn * conn, const char* command, int nParams, const Oid* paramTypes,
              const char* const* paramValues, const int* paramLengths, const int* paramFormats,
              int resultFormat),
             (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
              resultFormat),
             0)
PROV_PQ_CALL(PGresult*, PQexecParams,
             (PGconn * conn, const char* command, int nParams, const Oid* paramTypes,
              const char* const* paramValues, const int* paramLengths, const int* paramFormats,
              int resultFormat),
             (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
              resultFormat),
             nullptr)
PROV_PQ_CALL(int, PQsetSingleRowMode, (PGconn * conn), (conn), 0)
PROV_PQ_CALL(int, PQflush, (PGconn * conn), (conn), -1)
PROV_PQ_CALL(int, PQconsumeInput, (PGconn * conn), (conn), 0)
PROV_PQ_CALL(int, PQisBusy, (PGconn * conn), (conn), 0)
PROV_PQ_CALL(PGresult*, PQgetResult, (PGconn * conn), (conn), nullptr)
PROV_PQ_CALL(ExecStatusType, PQresultStatus, (const PGresult* res), (res), PGRES_FATAL_ERROR)
PROV_PQ_CALL(char*, PQresultErrorMessage, (const PGresult* res), (res), const_cast<char*>(""))
PROV_PQ_CALL(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode),
             nullptr)
PROV_PQ_CALL(int, PQntuples, (const PGresult* res), (res), 0)
PROV_PQ_CALL(int, PQnfields, (const PGresult* res), (res), 0)
PROV_PQ_CALL(char*, PQgetvalue, (const PGresult* res, int tupNum, int fieldNum),
             (res, tupNum, fieldNum), nullptr)
PROV_PQ_VOID(PQclear, (PGresult * res), (res), (void)res)

#undef PROV_PQ_CALL
#undef PROV_PQ_VOID
