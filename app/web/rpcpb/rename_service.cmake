# The schema's service is called "Service" and declares no package, so grpc_cpp_plugin emits a
# class `Service` holding a nested class `Service`, which C++ forbids. The outer class is renamed
# to `ServiceGrpc` (server base: ServiceGrpc::Service, client: ServiceGrpc::Stub); the method paths
# ("/Service/<Method>") and the service's full name stay as they are.
# Usage: cmake -DFILE=<generated .h or .cc> -P rename_service.cmake
file(READ "${FILE}" text)
string(REPLACE "class Service final {" "class ServiceGrpc final {" text "${text}")
# Every "Service::" that does not follow "::" or a name qualifies the outer class.
string(REGEX REPLACE "([^:A-Za-z0-9_])Service::" "\\1ServiceGrpc::" text "${text}")
file(WRITE "${FILE}" "${text}")
