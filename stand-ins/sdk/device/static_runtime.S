// The static tile runtime. All routines share one section, so the entry
// keeps every routine that generated tile code calls.
.section .text
// Entry: reads the tile's runtime symbols from this table and jumps to the
// tile's generated program.
.function tavrin_static_start
.word tavrin_static_worker_sync_context
.word tavrin_static_worker_stack_base
.word tavrin_static_prng_seed
.word tavrin_static_program
.word tavrin_static_completion
.word tavrin_static_host_staging
.end
.function tavrin_static_complete
.end
.function tavrin_static_worker_barrier
.end
.function tavrin_static_patch_row
.end
.function static_patch_repeat_tables
.end
.function static_patch_repeat_arithmetic
.end
.function tavrin_static_sample_cycle
.end
.function tavrin_static_host_run
.end
.function tavrin_static_repeat_call
.end
.function static_copy_u16
.end
.function static_copy_u32
.end
.function copy_u64
.end
.function copy_strided_u32
.end
.function copy_strided_u64
.end
.function fill_zero_u64
.end
.function static_assert_equal_u32
.end
.function static_worker_delay
.end
