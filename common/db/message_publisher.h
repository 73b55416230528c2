#pragma once
// What the database writers need of the message-queue publisher: queue a package of six texts.
// The data engine's RabbitMQ publisher implements it; a session holds a borrowed pointer.
#include <string>

class IMessagePublisher {
 public:
  virtual ~IMessagePublisher() = default;
  // Six UTF-8 texts: queue name, then fields 1 to 5. Only queues; never fails.
  virtual bool AddPackage(std::string queue, std::string field1, std::string field2, std::string field3,
                          std::string field4, std::string field5) = 0;
  // The same with wide texts, converted to UTF-8.
  virtual bool AddPackageW(std::wstring queue, std::wstring field1, std::wstring field2, std::wstring field3,
                           std::wstring field4, std::wstring field5) = 0;
};
