#pragma once
// C functions through which Python tests (loading the module's own file with ctypes)
// set up the simulated drivers before the first device enumeration of the process.
// They are exported with default visibility and are not part of the Python surface.
// Functions that take a device index return -1 for an index that names no driver.

#include <cstdint>

#define VELMO_SIM_EXPORT __attribute__((visibility("default")))

extern "C" {

// Removes every simulated driver.
VELMO_SIM_EXPORT void velmo_sim_reset();
// Adds a preset by name (see presets.h); its index, or -1 for an unknown name.
VELMO_SIM_EXPORT int velmo_sim_add_preset(const char* name);
// Adds a chip of the packed version (vendor in the lowest byte) as a plain (0), SoC (1)
// or flash (2) driver, with the bench_v2 mesh for the v2 product id and the duet_v1
// mesh otherwise; its index, or -1 for another kind.
VELMO_SIM_EXPORT int velmo_sim_add_device(uint32_t version_word, int kind);
// Sets a register (absolute address); 0 on success.
VELMO_SIM_EXPORT int velmo_sim_set_reg(int dev, uint32_t address, uint32_t value);
// Sets the capability word of the NP at (col, row, id); 0 on success.
VELMO_SIM_EXPORT int velmo_sim_set_np_cap(int dev, uint8_t col, uint8_t row, uint8_t id, uint32_t word);
// Sets a fault; 0 on success, -1 for an unknown fault or a bad value. `what` is one of
//   "fail_create" (value: the message), "fail_read_at:ADDR", "fail_write_at:ADDR"
//   (value: the message; ADDR in C notation, e.g. 0x40000050), "hrc_probe_failures",
//   "busy_reads", "clock_counter_start" (value: a count), "clock_stuck_busy",
//   "clock_initially_busy" (value: "0" or "1").
VELMO_SIM_EXPORT int velmo_sim_set_fault(int dev, const char* what, const char* value);
// Calls counted on the driver: "create", "program", "program_external", "unprogram",
// "prepare_run"; -1 for an unknown name.
VELMO_SIM_EXPORT long long velmo_sim_count(int dev, const char* what);
// Copies up to `capacity` labels of the driver's last fit into dst; returns how many
// labels that fit had.
VELMO_SIM_EXPORT int velmo_sim_last_labels(int dev, int32_t* dst, int capacity);
// Starts (1) or stops (0) recording the parameter keys looked up per layer type; starting
// forgets the keys recorded before.
VELMO_SIM_EXPORT void velmo_sim_record_param_reads(int on);
// Writes the recorded keys as "<layer type value> <key>" lines, sorted, into dst (up to
// `capacity` bytes, no terminating zero); returns the length of the whole text.
VELMO_SIM_EXPORT int velmo_sim_param_reads(char* dst, int capacity);
// Makes the host refuse, as though its allocation had failed, each of its own requests (a
// tensor, a layer's values) of more than `bytes` bytes, without making it (MemoryError
// "Layer '<name>': the host cannot allocate <n> bytes to compute it" in a layer's run); 0,
// the default, for no limit.
VELMO_SIM_EXPORT void velmo_sim_set_host_memory_limit(uint64_t bytes);
}
