# Standalone asio compiled once; every user must see ASIO_SEPARATE_COMPILATION.
add_library(orv_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp)
target_compile_definitions(orv_asio PUBLIC ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED)
target_link_libraries(orv_asio PUBLIC Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
