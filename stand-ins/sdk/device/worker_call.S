// Worker-call wrapper: saves WORKER_FRAME_BYTES of the argument registers
// WORKER_ARGUMENTS and calls the codelet.
.require WORKER_CALL_SYMBOL WORKER_CODELET_SYMBOL WORKER_ARGUMENTS WORKER_FRAME_BYTES
.function ${WORKER_CALL_SYMBOL}
.call ${WORKER_CODELET_SYMBOL}
.end
