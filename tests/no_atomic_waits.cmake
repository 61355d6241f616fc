# Fails when BINARY holds code of libstdc++'s atomic waits: std::atomic::wait, the semaphores,
# std::latch, std::barrier, and the semaphore that std::stop_callback's destructor waits on.
# MinGW's runtime has no futex and builds them on a waiter pool that can lose a wake-up, so a
# thread waiting there may never wake. Usage: cmake -DNM=... -DBINARY=... -P no_atomic_waits.cmake
execute_process(COMMAND "${NM}" "${BINARY}" OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} ${BINARY} failed (${result}): ${errors}")
endif()
string(REGEX MATCHALL "[^\n]*(__waiter_pool|__atomic_wait_address|__atomic_semaphore|_Stop_state_t)[^\n]*"
  found "${symbols}")
if(found)
  list(LENGTH found count)
  list(JOIN found "\n" lines)
  message(FATAL_ERROR "${BINARY} holds ${count} symbols of atomic waits:\n${lines}")
endif()
message(STATUS "${BINARY}: no atomic waits")
