# Standalone asio compiled once; every user must see ASIO_SEPARATE_COMPILATION.
add_library(orv_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp)
target_compile_definitions(orv_asio PUBLIC ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED)
# asio decides between aligned_alloc/free and operator new/delete from a
# libstdc++ macro that is not yet defined in a file whose first include is an
# asio header; files would then free each other's handler memory with the
# wrong function. Decide once for all of them.
target_compile_definitions(orv_asio PUBLIC ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(orv_asio PUBLIC Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
# asio 1.22 looks for <experimental/coroutine> under clang; with libstdc++
# the standard <coroutine> is what exists, so say co_await is available.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(orv_asio PUBLIC ASIO_HAS_CO_AWAIT=1)
endif()
