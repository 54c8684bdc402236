/*
 * Defines compile-time constants that describe Prometheus families; it stores no measured values.
 * metrics.cpp writes a family's strings as its HELP and TYPE lines, then prints numbers under the
 * same name, adding the suffixes _bucket, _sum and _count for histograms. Families read at scrape
 * time reach that renderer through samples that point at a constant from here. Because the
 * constants are inline, each has one address in the whole program, which lets the renderer compare
 * families by pointer.
 */
#pragma once
// Every metric family the admin listener's page shows: name, type and help,
// in one place. Families recorded as calls go (metrics.cpp) and families
// read at scrape time (the pool, the code cache, the process) both name
// theirs from here; a new metric starts with a line below.
#include <string_view>

namespace brivel::metrics {

// The views point at string literals, so they stay valid for the life of the process. type and
// help are printed as they stand, so type must be a word Prometheus knows and help must hold no
// line break.
struct Family {
  std::string_view name;
  std::string_view type;  // "counter", "gauge", "histogram" or "summary"
  std::string_view help;
};

namespace family {

// Recorded.
inline constexpr Family kGrpcCalls{"brivel_grpc_calls_total", "counter",
                                   "Calls answered, by method and gRPC status code."};
// Goes up in call_started and down in call_finished, so both must be called with the same method.
inline constexpr Family kGrpcCallsInProgress{"brivel_grpc_calls_in_progress", "gauge",
                                             "Calls received and not yet answered."};
inline constexpr Family kRunLambdaDuration{
    "brivel_run_lambda_duration_seconds", "histogram",
    "RunLambda calls from arrival to answer, whatever the status."};
// Left out of the page when the lambda id limit is 0. A call that ended in NOT_FOUND gives its id
// no series of its own, but counts in one that already exists.
inline constexpr Family kRunLambdaById{
    "brivel_run_lambda_by_id_total", "counter",
    "RunLambda calls by lambda id and gRPC status code (ids past the limit share \"__other__\")."};
// A summary without quantiles: the mean time is sum divided by count, so 6 s over 3 calls is 2 s.
inline constexpr Family kRunLambdaByIdDuration{"brivel_run_lambda_by_id_duration_seconds",
                                               "summary",
                                               "RunLambda time by lambda id (sum and count)."};
// One histogram per store method label; paths that match no known method share the label "other".
inline constexpr Family kStoreCallDuration{
    "brivel_store_call_duration_seconds", "histogram",
    "Calls to the store, by store method, whatever the status."};
inline constexpr Family kStatePreparation{"brivel_lua_state_preparation_seconds", "histogram",
                                          "Time to make a call's Lua state ready for its script."};
// Each kind is printed even at 0, so a rate has a starting point before the first error.
inline constexpr Family kLambdaErrors{"brivel_lambda_errors_total", "counter",
                                      "Failed lambda runs by kind of error."};
inline constexpr Family kUploads{"brivel_uploads_total", "counter",
                                 "Generated files sent to the store."};
inline constexpr Family kUploadsDeduplicated{
    "brivel_uploads_deduplicated_total", "counter",
    "Generated files the store already held (nothing sent)."};

// Read at scrape time: the worker pool and the memory budget.
inline constexpr Family kWorkerTasks{
    "brivel_worker_tasks", "gauge",
    "Lambda tasks by state: started and not finished, parked on a wait, queued."};
inline constexpr Family kWorkerCpuSlots{"brivel_worker_cpu_slots", "gauge",
                                        "Lambdas that may run at once."};
inline constexpr Family kLuaMemory{"brivel_lua_memory_bytes", "gauge",
                                   "Bytes held by Lua states and the host buffers of their calls."};
inline constexpr Family kLuaMemoryLimit{"brivel_lua_memory_limit_bytes", "gauge",
                                        "The memory budget of all calls together."};

// Read at scrape time: the admin listener's drain.
inline constexpr Family kDraining{"brivel_draining", "gauge",
                                  "1 while the service finishes its calls before exiting."};

// Read at scrape time: the compiled-script cache.
inline constexpr Family kCodeCacheHits{"brivel_code_cache_hits_total", "counter",
                                       "Calls whose script was found compiled in the code cache."};
// Hits divided by hits plus misses is the hit rate: 90 hits and 10 misses give 0.9.
inline constexpr Family kCodeCacheMisses{"brivel_code_cache_misses_total", "counter",
                                         "Calls whose script had to be compiled."};
inline constexpr Family kCodeCacheEvictions{
    "brivel_code_cache_evictions_total", "counter",
    "Compiled scripts dropped from the code cache to stay within its limit."};
inline constexpr Family kCodeCacheBytes{"brivel_code_cache_bytes", "gauge",
                                        "Bytes held by the code cache: scripts and their bytecode."};
inline constexpr Family kCodeCacheLimit{"brivel_code_cache_limit_bytes", "gauge",
                                        "The code cache's byte limit."};

// Read at scrape time: the parsed-template cache.
inline constexpr Family kTemplateCacheHits{
    "brivel_template_cache_hits_total", "counter",
    "Template renderings whose template was found parsed in the template cache."};
inline constexpr Family kTemplateCacheMisses{"brivel_template_cache_misses_total", "counter",
                                             "Template renderings whose template had to be parsed."};
inline constexpr Family kTemplateCacheEvictions{
    "brivel_template_cache_evictions_total", "counter",
    "Parsed templates dropped from the template cache to stay within its limit."};
inline constexpr Family kTemplateCacheBytes{
    "brivel_template_cache_bytes", "gauge",
    "Bytes held by the template cache: template texts and their parse trees."};
inline constexpr Family kTemplateCacheLimit{"brivel_template_cache_limit_bytes", "gauge",
                                            "The template cache's byte limit."};

// Read at scrape time: the process, as every Prometheus client exports it.
inline constexpr Family kProcessCpu{"process_cpu_seconds_total", "counter",
                                    "Total user and system CPU time spent in seconds."};
// This name and its neighbours carry no brivel_ prefix because they follow the Prometheus client
// convention, which stock dashboards query.
inline constexpr Family kProcessResidentMemory{"process_resident_memory_bytes", "gauge",
                                               "Resident memory size in bytes."};
inline constexpr Family kProcessVirtualMemory{"process_virtual_memory_bytes", "gauge",
                                              "Virtual memory size in bytes."};
inline constexpr Family kProcessOpenFds{"process_open_fds", "gauge",
                                        "Number of open file descriptors."};
inline constexpr Family kProcessMaxFds{"process_max_fds", "gauge",
                                       "Maximum number of open file descriptors."};
// A moment rather than an age: uptime is the current time minus this value.
inline constexpr Family kProcessStartTime{"process_start_time_seconds", "gauge",
                                          "Start time of the process since unix epoch in seconds."};
// By Prometheus convention such a metric carries its facts in labels; the constant 1 lets it be
// multiplied into other series to attach them.
inline constexpr Family kBuildInfo{"brivel_build_info", "gauge",
                                   "The service's version; always 1."};

}  // namespace family

}  // namespace brivel::metrics
