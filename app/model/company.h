// The directory's three record classes: a company profile, and the two
// lookup values it refers to, its business nature and its location. Each
// nature and location keeps the array of its companies, which the engine
// maintains as the inverse of the companies' references.
#pragma once

#include "zelvo/class.h"
#include "zelvo/datetime.h"

class Company;

class Nature {
  public:
    const char* name = "";
    dbArray<dbReference<Company>> companies;

    static dbFieldDescriptor* dbDescribeFields();
    static dbTableDescriptor dbDescriptor;
};

class Location {
  public:
    const char* name = "";
    dbArray<dbReference<Company>> companies;

    static dbFieldDescriptor* dbDescribeFields();
    static dbTableDescriptor dbDescriptor;
};

class Company {
  public:
    dbDateTime joinTime = dbDateTime::currentDate();
    dbDateTime expireTime = dbDateTime::currentDate();
    bool validEmail = false;
    const char* email = "";
    const char* companyName = "";
    const char* contactPerson = "";
    const char* address = "";
    const char* telephone = "";
    const char* fax = "";
    const char* website = "";
    const char* description = "";
    int32_t visitNo = 0;
    dbReference<Nature> nature;
    dbReference<Location> location;

    static dbFieldDescriptor* dbDescribeFields();
    static dbTableDescriptor dbDescriptor;
};
